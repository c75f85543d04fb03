/*
 * Turns exceptions into text for two audiences. user_message gives users the stored cause and
 * advice of a TarnlinkError, and wraps other exceptions as unexpected, using type_name for a
 * readable type. describe_failure is for logs and follows nested causes recursively.
 */
#include "core/errors.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string_view>
#include <typeinfo>

namespace velmora::core
{

// The base is initialised first, so it copies both strings into what() before they are moved into
// the members.
TarnlinkError::TarnlinkError(std::string cause, std::string next_action)
    : std::runtime_error(cause + " " + next_action), cause_(std::move(cause)), next_action_(std::move(next_action))
{}

std::string type_name(const std::exception& error)
{
    const char* mangled = typeid(error).name();
    int status = 0;
    // __cxa_demangle allocates its result with malloc, hence std::free as the deleter.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                     std::free);
    std::string name = status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
    // std::throw_with_nested wraps the thrown type; the wrapper's name says nothing to a reader.
    constexpr std::string_view WRAPPER = "std::_Nested_exception<";
    if (name.starts_with(WRAPPER) && name.ends_with('>'))
    {
        // Keeps what is between the brackets: "std::_Nested_exception<Foo>" becomes "Foo".
        name = name.substr(WRAPPER.size(), name.size() - WRAPPER.size() - 1);
    }
    return name;
}

std::string user_message(const std::exception& error)
{
    if (const auto* known = dynamic_cast<const TarnlinkError*>(&error))
    {
        return known->message();
    }
    return "Unexpected " + type_name(error) + ": " + error.what() + " " + UNEXPECTED_NEXT_ACTION;
}

std::string user_message(const std::exception_ptr& error)
{
    try
    {
        std::rethrow_exception(error);
    }
    catch (const std::exception& e)
    {
        return user_message(e);
    }
    catch (...)
    {
        return std::string("Unexpected unknown failure:  ") + UNEXPECTED_NEXT_ACTION;
    }
}

std::string describe_failure(const std::exception& error)
{
    std::string text = type_name(error) + ": " + error.what();
    try
    {
        // Does nothing when no cause is nested, which ends the recursion.
        std::rethrow_if_nested(error);
    }
    catch (const std::exception& cause)
    {
        text += " (caused by " + describe_failure(cause) + ")";
    }
    catch (...)
    {
        text += " (caused by an unknown failure)";
    }
    return text;
}

} // namespace velmora::core
