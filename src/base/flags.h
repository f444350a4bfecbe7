// FlagSet parses command-line flags. A flag is written with one or two
// hyphens (-config, --config); a text flag takes "-name=value" or the next
// argument; a boolean is set by its bare name or "-name=value" and never takes
// the next argument. Parsing stops at the first non-flag argument, at a lone
// "-", or after "--" (which is consumed); what remains is Args(). "-h" and
// "-help" (with one or two hyphens) ask for the usage text unless the set
// defines such a flag.
//
// Failures are returned, never turned into a process exit: the message line
// and then the usage text are written to Output(), and the same message is
// the returned error. A help request writes the usage text alone and returns
// ErrHelp.
//
// A FlagSet is used from one thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zelvora {

// "flag: help requested"
extern const Error ErrHelp;

class FlagSet {
 public:
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Define a flag. The returned pointer holds the value and stays valid as
  // long as the set lives. Defining a name twice is a programming error and
  // aborts the process. In the help text, a name in back quotes ("a `file`
  // to read") becomes the value's name in the flag list.
  std::string* String(std::string name, std::string default_value, std::string usage);
  bool* Bool(std::string name, bool default_value, std::string usage);

  // Parses args (without the program name). May be called once.
  Error Parse(const std::vector<std::string>& args);
  bool Parsed() const { return parsed_; }
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  // True when the flag was given on the command line.
  bool IsSet(std::string_view name) const;

  const std::string& Name() const { return name_; }

  // Where messages and usage go; standard error unless set. The stream must
  // outlive the set.
  std::ostream& Output() const;
  void SetOutput(std::ostream& out) { out_ = &out; }

  // Replaces the usage function, which is called on a failure and on a help
  // request. The default writes "Usage of <name>:" and the flag list.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  void Usage() const;

  // Writes the flag list to Output(): for each flag in byte order of the
  // names, "  -name" (plus " string" for text flags) and on the next line
  // four blanks, a tab and the help text, followed by ` (default "...")` when
  // the default is not the zero value. A one-letter boolean keeps its help on
  // the same line after a tab.
  void PrintDefaults() const;
  // The same list as a text.
  std::string Defaults() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    bool is_bool = false;
    std::string default_text;
    std::string text_value;
    bool bool_value = false;
  };
  Flag& define(std::string name, std::string usage);
  // Writes the message line and the usage, and returns the message as an error.
  Error fail(std::string message);

  std::string name_;
  std::map<std::string, std::unique_ptr<Flag>> flags_;  // byte order of names
  std::set<std::string, std::less<>> given_;  // names seen by Parse
  std::vector<std::string> args_;
  bool parsed_ = false;
  std::ostream* out_ = nullptr;
  std::function<void()> usage_;
};

}  // namespace zelvora
