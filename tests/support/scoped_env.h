#pragma once

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::test
{

// Sets variables of this process for the life of the object (child processes inherit them), then puts
// back what was there before, unset included.
class ScopedEnv
{
public:
    ScopedEnv(const std::string& name, const std::string& value) : ScopedEnv({{name, value}}) {}
    ScopedEnv(std::initializer_list<std::pair<std::string, std::string>> values)
    {
        for (const auto& [name, value] : values)
        {
            const char* old = std::getenv(name.c_str());
            saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    ~ScopedEnv()
    {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
        {
            if (it->second)
            {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            }
            else
            {
                ::unsetenv(it->first.c_str());
            }
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

} // namespace velmora::test
