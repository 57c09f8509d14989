/*
 * Saves each variable's earlier value before set changes it, and restores all of them when the
 * object is destroyed.
 */
#include "tests/support/scoped_environment.hpp"

#include <cstdlib>

ScopedEnvironment::~ScopedEnvironment()
{
    // Restoring newest first means a variable set twice ends at its first saved value, the one
    // from before this scope.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second)
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else
            ::unsetenv(it->first.c_str());
    }
}

void ScopedEnvironment::set(std::string const& name, std::optional<std::string> const& value)
{
    char const* const old = std::getenv(name.c_str());
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name.c_str());
}
