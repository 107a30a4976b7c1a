#pragma once
// The AQL function library.
#include <string>
#include <vector>

#include "value.hpp"

namespace arangodb_standin {

struct Database;

struct Warning {
    int code;
    std::string message;
};

struct EvalContext {
    const Database* db = nullptr;
    std::vector<Warning> warnings;
    void warn(int code, std::string message) {
        if (warnings.size() < 100) warnings.push_back(Warning{code, std::move(message)});
    }
};

using FunctionImpl = Val (*)(EvalContext& ctx, const std::vector<Val>& args);

struct FunctionDef {
    const char* name;
    int min_args;
    int max_args;  // -1: any number
    FunctionImpl impl;
    bool pure;  // may be folded at parse time when every argument is constant
    bool reads_documents = false;
};

// Looks a function up by its upper-case name; null when unknown.
const FunctionDef* find_function(const std::string& upper_name);

// LIKE with % and _ wildcards and backslash escapes.
bool like_match(const std::string& text, const std::string& pattern, bool case_insensitive);

}  // namespace arangodb_standin
