/*
 * Parses command-line flags against a table of declared names. String and Bool register entries.
 * Parse walks the arguments in order and fills each entry's value, the set of names given and the
 * leftover positional arguments. The getters and Usage read that table afterwards, so every flag
 * must be declared before Parse runs.
 */
#include "cmd/kivora/flags.h"

namespace kivora::cli {
namespace {

// The boolean spellings accepted after "=".
int ParseBool(const std::string& v) {
  // Returns 1 or 0 for the listed spellings and -1 for anything else, such as "yes" or an empty
  // value.
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return 1;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return 0;
  return -1;
}

}  // namespace

void FlagSet::String(std::string name, std::string def, std::string help) {
  // The value starts as the default, so GetString returns it when the flag is never given;
  // declaring a name twice replaces the earlier entry.
  flags_[std::move(name)] = Flag{false, def, std::move(help), def};
}

void FlagSet::Bool(std::string name, std::string help) {
  flags_[std::move(name)] = Flag{true, "false", std::move(help), "false"};
}

bool FlagSet::Set(Flag& f, const std::string& name, const std::string& value) {
  if (f.is_bool) {
    int b = ParseBool(value);
    if (b < 0) {
      error_ = "invalid boolean value \"" + value + "\" for -" + name + ": parse error";
      return false;
    }
    f.value = b ? "true" : "false";
  } else {
    f.value = value;
  }
  // Only a successful assignment marks the name for WasSet.
  set_.insert(name);
  return true;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" or any argument not starting with '-' ends the flags and stays positional.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    // Rejects forms such as "---x" and "-=v".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      error_ = "bad flag syntax: " + a;
      return Outcome::kError;
    }
    bool has_value = false;
    std::string value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // help and h only mean help while undeclared; a declared flag of that name is parsed like
      // any other.
      if (name == "help" || name == "h") return Outcome::kHelp;
      error_ = "flag provided but not defined: -" + name;
      return Outcome::kError;
    }
    Flag& f = it->second;
    // A boolean never consumes the next argument: "-x false" sets x true and leaves "false" as the
    // first positional.
    if (f.is_bool) {
      if (!Set(f, name, has_value ? value : "true")) return Outcome::kError;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        error_ = "flag needs an argument: -" + name;
        return Outcome::kError;
      }
      // Takes the next argument even when it begins with '-', e.g. "-dir -x" sets dir to "-x".
      value = args[++i];
    }
    Set(f, name, value);
  }
  positional_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

std::string FlagSet::GetString(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? std::string() : it->second.value;
}

bool FlagSet::GetBool(std::string_view name) const { return GetString(name) == "true"; }

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    out += "  -" + name;
    if (!f.is_bool) out += " string";
    out += "\n    \t" + f.help;
    if (!f.is_bool && !f.def.empty()) out += " (default \"" + f.def + "\")";
    out += "\n";
  }
  return out;
}

}  // namespace kivora::cli
