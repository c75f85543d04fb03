#pragma once

#include <httplib.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

namespace velmora::aws::api::test
{

// An httplib server on 127.0.0.1 with an ephemeral port, listening from start() to destruction.
class LoopbackServer
{
public:
    LoopbackServer()
    {
        server_.set_tcp_nodelay(true); // no 40 ms Nagle/delayed-ACK stalls on kept-alive connections
        port_ = server_.bind_to_any_port("127.0.0.1");
    }

    ~LoopbackServer()
    {
        if (thread_.joinable())
        {
            server_.stop();
            thread_.join();
        }
    }

    // Register the handlers first: httplib reads them without a lock once it listens.
    void start()
    {
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running())
        {
            std::this_thread::yield();
        }
    }

    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    httplib::Server& server() { return server_; }
    int port() const { return port_; }
    std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

} // namespace velmora::aws::api::test
