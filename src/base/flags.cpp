#include "base/flags.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "base/quote.h"

namespace zelvora {

const Error ErrHelp = Error::New("flag: help requested");

namespace {

// The boolean spellings accepted after "=".
bool ParseBool(std::string_view s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

FlagSet::Flag& FlagSet::define(std::string name, std::string usage) {
  if (flags_.contains(name)) {
    std::fprintf(stderr, "%s flag redefined: %s\n", name_.c_str(), name.c_str());
    std::abort();
  }
  auto flag = std::make_unique<Flag>();
  flag->name = name;
  flag->usage = std::move(usage);
  Flag& ref = *flag;
  flags_.emplace(std::move(name), std::move(flag));
  return ref;
}

std::string* FlagSet::String(std::string name, std::string default_value, std::string usage) {
  Flag& f = define(std::move(name), std::move(usage));
  f.default_text = default_value;
  f.text_value = std::move(default_value);
  return &f.text_value;
}

bool* FlagSet::Bool(std::string name, bool default_value, std::string usage) {
  Flag& f = define(std::move(name), std::move(usage));
  f.is_bool = true;
  f.default_text = default_value ? "true" : "false";
  f.bool_value = default_value;
  return &f.bool_value;
}

bool FlagSet::IsSet(std::string_view name) const { return given_.contains(name); }

std::ostream& FlagSet::Output() const { return out_ != nullptr ? *out_ : std::cerr; }

void FlagSet::Usage() const {
  if (usage_) {
    usage_();
    return;
  }
  Output() << (name_.empty() ? std::string("Usage:\n") : "Usage of " + name_ + ":\n");
  PrintDefaults();
}

Error FlagSet::fail(std::string message) {
  Output() << message << '\n';
  Usage();
  return Error::New(std::move(message));
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  size_t i = 0;
  auto finish = [&](Error err) {
    args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return err;
  };
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t minuses = 1;
    if (arg[1] == '-') {
      minuses = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is consumed
        i++;
        break;
      }
    }
    std::string name = arg.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return finish(fail("bad flag syntax: " + arg));
    i++;

    bool has_value = false;
    std::string value;
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      has_value = true;
      name.resize(eq);
    }

    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        Usage();
        return finish(ErrHelp);
      }
      return finish(fail("flag provided but not defined: -" + name));
    }
    Flag& flag = *it->second;
    if (flag.is_bool) {
      bool v = true;
      if (has_value && !ParseBool(value, v)) {
        return finish(fail("invalid boolean value " + Quote(value) + " for -" + name + ": parse error"));
      }
      flag.bool_value = v;
    } else {
      if (!has_value) {
        if (i == args.size()) return finish(fail("flag needs an argument: -" + name));
        value = args[i++];
      }
      flag.text_value = std::move(value);
    }
    given_.insert(name);
  }
  return finish(Error());
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, flag] : flags_) {
    // A name in back quotes in the help text names the value.
    std::string usage = flag->usage;
    std::string value_name = flag->is_bool ? "" : "string";
    if (size_t open = usage.find('`'); open != std::string::npos) {
      if (size_t close = usage.find('`', open + 1); close != std::string::npos) {
        value_name = usage.substr(open + 1, close - open - 1);
        usage = usage.substr(0, open) + value_name + usage.substr(close + 1);
      }
    }
    std::string line = "  -" + name;
    if (!value_name.empty()) line += " " + value_name;
    // One-letter booleans keep their help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    if (flag->is_bool) {
      if (flag->default_text != "false") line += " (default " + flag->default_text + ")";
    } else if (!flag->default_text.empty()) {
      line += " (default " + Quote(flag->default_text) + ")";
    }
    out += line + "\n";
  }
  return out;
}

void FlagSet::PrintDefaults() const { Output() << Defaults(); }

}  // namespace zelvora
