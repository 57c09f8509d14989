#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

// Environment variables a test sets or unsets for its own time: when it goes, each variable it
// touched is what it was before, set or not.
class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ScopedEnvironment(ScopedEnvironment const&) = delete;
    ScopedEnvironment& operator=(ScopedEnvironment const&) = delete;
    ~ScopedEnvironment();

    // Sets the variable, or unsets it when the value is empty (std::nullopt).
    void set(std::string const& name, std::optional<std::string> const& value);
    void unset(std::string const& name) { set(name, std::nullopt); }

private:
    // Every earlier value, in the order they were replaced; put back last to first.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};
