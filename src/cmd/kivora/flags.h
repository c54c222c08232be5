// Command-line flags: one or two leading dashes, "=value" or the next argument
// for string flags, bare names for booleans, parsing stops at the first
// argument that is not a flag.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kivora::cli {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void String(std::string name, std::string def, std::string help);
  void Bool(std::string name, std::string help);

  enum class Outcome { kOk, kHelp, kError };
  // On kError, Error() tells why; Usage() is what to print in both other cases.
  Outcome Parse(const std::vector<std::string>& args);

  std::string GetString(std::string_view name) const;
  bool GetBool(std::string_view name) const;
  bool WasSet(std::string_view name) const { return set_.count(std::string(name)) > 0; }
  const std::vector<std::string>& Args() const { return positional_; }
  const std::string& Error() const { return error_; }
  std::string Usage() const;

 private:
  struct Flag {
    bool is_bool = false;
    std::string def;
    std::string help;
    std::string value;
  };
  bool Set(Flag& f, const std::string& name, const std::string& value);

  std::string program_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::set<std::string> set_;
  std::vector<std::string> positional_;
  std::string error_;
};

}  // namespace kivora::cli
