/*
 * Sends HTTP requests through libcurl, one at a time per transport, and collects each answer in
 * memory. send checks the URL, takes the lock, resets the single easy handle and sets its options
 * afresh, and perform then drives that handle inside the multi handle until it finishes or the
 * cancel token fires. While it runs, libcurl calls on_header and on_body, which fill a Transfer
 * living on send's stack. A finished transfer becomes an HttpResponse, whatever its status, and a
 * failed one goes to fail, which picks the exception type from the result code and the Transfer.
 */
#include "aws/api/http.h"

#include "aws/api/errors.h"
#include "aws/api/url.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <stdexcept>

namespace velmora::aws::api
{
namespace
{

bool iequals(std::string_view a, std::string_view b)
{
    // The size test has to come first: this form of std::equal reads as many characters of b as a
    // has, so a shorter b would be read past its end.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower is undefined for negative values, and a plain char above 127 can be
               // negative, hence the casts.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    {
        text.remove_suffix(1);
    }
    return text;
}

void global_init()
{
    static std::once_flag once;
    // call_once marks the flag done only if the lambda returns, so after a failed initialisation
    // the next transport tries again.
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        {
            throw std::runtime_error("libcurl could not be initialised");
        }
    });
}

struct SlistDeleter
{
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// What the two callbacks share for one request. oversized lets fail tell a body cut off by our own
// limit from other write errors, as libcurl reports both with the same code.
struct Transfer
{
    HttpResponse response;
    std::size_t max_bytes = 0;
    bool oversized = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    // The test runs before appending, so the body never grows past max_bytes. A body of exactly
    // the limit passes: with a limit of 100 and 90 bytes held, 10 more are taken and 11 abort.
    if (transfer->response.body.size() + bytes > transfer->max_bytes)
    {
        transfer->oversized = true;
        return 0; // aborts the transfer
    }
    transfer->response.body.append(data, bytes);
    return bytes;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    const std::string_view line(data, bytes);
    if (line.starts_with("HTTP/"))
    {
        // A new status line (after "100 Continue" for example) starts a new header block.
        transfer->response.headers.clear();
        return bytes;
    }
    // Splits at the first colon only, so "Date: Mon, 01 Jan 2024 10:00:00 GMT" keeps the colons of
    // its time. The blank line that ends a header block has no colon and is passed over, and trim
    // drops the line end.
    const auto colon = line.find(':');
    if (colon != std::string_view::npos)
    {
        transfer->response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                                std::string(trim(line.substr(colon + 1))));
    }
    return bytes;
}

// Name lookup, connecting and the TLS handshake count as one kind of failure: no usable connection
// came about. A CA bundle that can't be loaded belongs here too, through CURLE_SSL_CACERT_BADFILE.
bool is_connect_failure(CURLcode code)
{
    switch (code)
    {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_CRL_BADFILE:
        return true;
    default:
        return false;
    }
}

void check(CURLMcode code)
{
    if (code != CURLM_OK)
    {
        throw std::runtime_error(fmt::format("libcurl failed: {}", curl_multi_strerror(code)));
    }
}

// An easy handle in a multi handle for one transfer. Taken out whatever happens: the handle serves the next
// request, and a transfer taken out mid-way ends there.
class Attachment
{
public:
    // If adding fails, check throws out of the constructor and the destructor does not run, so a
    // handle that was never added is not removed.
    Attachment(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) { check(curl_multi_add_handle(multi, easy)); }
    ~Attachment() { curl_multi_remove_handle(multi_, easy_); }
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;

private:
    CURLM* multi_;
    CURL* easy_;
};

// The longest one wait for the transfer's sockets lasts; libcurl shortens it to its own timers, and a
// cancellation wakes it at once, so this only bounds how long a wait goes unchecked.
constexpr int MAX_SOCKET_WAIT_MS = 1000;

class CurlTransport final : public HttpTransport
{
public:
    explicit CurlTransport(HttpOptions options) : options_(std::move(options))
    {
        global_init();
        handle_ = curl_easy_init();
        multi_ = curl_multi_init();
        // The destructor does not run when a constructor throws, so whichever handle was created
        // is freed here. Both cleanup functions accept null.
        if (handle_ == nullptr || multi_ == nullptr)
        {
            curl_easy_cleanup(handle_);
            curl_multi_cleanup(multi_);
            throw std::runtime_error("libcurl could not create a transfer handle");
        }
    }

    ~CurlTransport() override
    {
        curl_easy_cleanup(handle_);
        curl_multi_cleanup(multi_);
    }

    CurlTransport(const CurlTransport&) = delete;
    CurlTransport& operator=(const CurlTransport&) = delete;

    HttpResponse send(const HttpRequest& request) override
    {
        // Done before taking the lock, so a bad URL is refused without waiting for another
        // thread's transfer. The host is kept only for error messages.
        const std::optional<UrlParts> url = split_url(request.url);
        if (!url || url->host.empty())
        {
            throw std::invalid_argument("HTTP request without an absolute http(s) URL");
        }
        const std::lock_guard lock(mutex_);
        // Also for a thread that waited here while the call before it was being cancelled.
        options_.cancel.throw_if_cancelled();
        // reset keeps the live connections, so the pool survives from one request to the next.
        curl_easy_reset(handle_);

        // libcurl keeps the pointer to this list without copying it, so the list must outlive
        // perform.
        Slist headers;
        for (const auto& [name, value] : request.headers)
        {
            append_header(headers, fmt::format("{}: {}", name, value));
        }
        // No "Expect: 100-continue" round trip for our small bodies.
        append_header(headers, "Expect:");

        // The callbacks and the error buffer write into these two locals while the transfer runs,
        // so they are declared before the options that point at them and live until send returns.
        Transfer transfer;
        transfer.max_bytes = options_.max_response_bytes;
        std::string error(CURL_ERROR_SIZE, '\0');
        set(CURLOPT_URL, request.url.c_str());
        set(CURLOPT_PROTOCOLS_STR, "http,https");
        set(CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075700
        // A transfer given up while its name is still being resolved does not wait for the resolver.
        set(CURLOPT_QUICK_EXIT, 1L);
#endif
        set(CURLOPT_FOLLOWLOCATION, 0L);
        set(CURLOPT_SSL_VERIFYPEER, 1L);
        set(CURLOPT_SSL_VERIFYHOST, 2L);
        if (options_.ca_bundle)
        {
            set(CURLOPT_CAINFO, options_.ca_bundle->c_str());
        }
        set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
        set(CURLOPT_TIMEOUT_MS, static_cast<long>(options_.request_timeout.count()));
        set(CURLOPT_HTTPHEADER, headers.get());
        set(CURLOPT_ERRORBUFFER, error.data());
        set(CURLOPT_WRITEFUNCTION, &on_body);
        set(CURLOPT_WRITEDATA, &transfer);
        set(CURLOPT_HEADERFUNCTION, &on_header);
        set(CURLOPT_HEADERDATA, &transfer);
        // A GET with a body takes the POST branch, which is how the body gets attached, and
        // CURLOPT_CUSTOMREQUEST then puts the method name back. POSTFIELDS is not copied, so
        // request.body must stay unchanged during the transfer. The explicit size lets a body
        // contain zero bytes.
        if (request.method == "GET" && request.body.empty())
        {
            set(CURLOPT_HTTPGET, 1L);
        }
        else
        {
            set(CURLOPT_POST, 1L);
            set(CURLOPT_POSTFIELDS, request.body.data());
            set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            if (request.method != "POST")
            {
                set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
            }
        }

        const CURLcode code = perform();
        if (code != CURLE_OK)
        {
            fail(code, transfer, url->host, error.c_str());
        }
        long status = 0;
        curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
        transfer.response.status = static_cast<int>(status);
        // The response is a member of a local, which return would copy, so the move is what spares
        // copying the body.
        return std::move(transfer.response);
    }

private:
    // curl_easy_perform, but through the multi interface, so that a cancellation ends the wait for the
    // sockets at once. Throws core::CancelledError once cancelled.
    CURLcode perform()
    {
        // Declared before the attachment and so destroyed after it: the easy handle leaves the
        // multi handle while the wake descriptor still exists.
        const core::CancelWake wake(options_.cancel);
        const Attachment attached(multi_, handle_);
        curl_waitfd cancelled{};
        cancelled.fd = wake.fd();
        cancelled.events = CURL_WAIT_POLLIN;
        // Without a descriptor the poll watches only libcurl's sockets, and a cancellation is
        // noticed when the wait ends, after at most MAX_SOCKET_WAIT_MS.
        const unsigned int extra = wake.fd() >= 0 ? 1 : 0;
        for (;;)
        {
            int running = 0;
            // Performing comes before polling because the first call is what starts the transfer.
            // Leaving the loop at zero running handles also means that a finished transfer
            // delivers its result even if the token is cancelled at that moment.
            check(curl_multi_perform(multi_, &running));
            if (running == 0)
            {
                break;
            }
            check(curl_multi_poll(multi_, extra > 0 ? &cancelled : nullptr, extra, MAX_SOCKET_WAIT_MS, nullptr));
            options_.cancel.throw_if_cancelled();
        }
        int queued = 0;
        // The result is copied into the return value before the attachment's destructor removes
        // the handle, after which the message may no longer be read.
        while (const CURLMsg* message = curl_multi_info_read(multi_, &queued))
        {
            if (message->msg == CURLMSG_DONE && message->easy_handle == handle_)
            {
                return message->data.result;
            }
        }
        throw std::runtime_error("libcurl finished a transfer without its result");
    }

    // curl_easy_setopt is variadic, so nothing converts the value: it goes through with the type
    // deduced here. Numeric options therefore need 1L rather than 1, and sizes need curl_off_t.
    template <typename Value> void set(CURLoption option, Value value)
    {
        if (curl_easy_setopt(handle_, option, value) != CURLE_OK)
        {
            throw std::runtime_error(fmt::format("libcurl refused option {}", static_cast<int>(option)));
        }
    }

    static void append_header(Slist& list, const std::string& line)
    {
        // On failure the old list is untouched and still owned by list. On success the returned
        // head stands for the whole list, so ownership is released before reset, which would
        // otherwise free the nodes just extended.
        curl_slist* extended = curl_slist_append(list.get(), line.c_str());
        if (extended == nullptr)
        {
            throw std::bad_alloc();
        }
        static_cast<void>(list.release());
        list.reset(extended);
    }

    // Oversize is tested first, because the aborted write would otherwise look like a broken
    // connection. The detail from the error buffer is preferred, with libcurl's general text when
    // the buffer stayed empty.
    [[noreturn]] void fail(CURLcode code, const Transfer& transfer, const std::string& host, const char* detail)
    {
        const std::string reason = detail[0] != '\0' ? detail : curl_easy_strerror(code);
        if (transfer.oversized)
        {
            throw ResponseParseError(
                fmt::format("The response from {} is larger than {} bytes", host, options_.max_response_bytes));
        }
        curl_off_t connect_time = 0;
        curl_easy_getinfo(handle_, CURLINFO_CONNECT_TIME_T, &connect_time);
        // A timeout has one code for both phases, so the connect time decides: still 0 means a
        // connection error, while 12000 microseconds means the exchange broke off later.
        const bool never_connected = code == CURLE_OPERATION_TIMEDOUT && connect_time == 0;
        if (is_connect_failure(code) || never_connected)
        {
            throw EndpointConnectionError(
                fmt::format("Could not connect to the endpoint URL on host {}: {}", host, reason));
        }
        throw TransportError(fmt::format("The connection to {} failed: {}", host, reason));
    }

    HttpOptions options_;
    std::mutex mutex_;
    CURL* handle_ = nullptr;
    // Holds the connection pool between requests.
    CURLM* multi_ = nullptr;
};

} // namespace

// The pointer leads into headers, so it holds only while this response lives and its headers are
// unchanged.
const std::string* HttpResponse::header(std::string_view name) const
{
    for (const auto& [key, value] : headers)
    {
        if (iequals(key, name))
        {
            return &value;
        }
    }
    return nullptr;
}

std::shared_ptr<HttpTransport> make_curl_transport(HttpOptions options)
{
    return std::make_shared<CurlTransport>(std::move(options));
}

} // namespace velmora::aws::api
