// Removal of known secret texts (a call's passphrase, the API key) from text
// that may echo them: the text as given, in any letter case, and under up to
// three levels of JSON string escaping in any mix (\", \\, \/, \b, \f, \n,
// \r, \t and \uXXXX, surrogate pairs included), as a middleware's error
// message, its JSON reply and a log line of that reply nest them. Built once
// per set of secrets; immutable afterwards, so any thread may use it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace redact {

class Literals {
 public:
  // Empty texts are left out: they match nowhere.
  explicit Literals(const std::vector<std::string>& secrets = {});
  ~Literals();
  Literals(Literals&&) noexcept;
  Literals& operator=(Literals&&) noexcept;

  bool Empty() const { return patterns_.empty(); }
  // s with every echo of a secret replaced by "[REDACTED]"; s unchanged
  // when it holds none.
  std::string Remove(std::string_view s) const;
  // The same in place; false (s untouched, nothing copied) when s holds none.
  bool RemoveIn(std::string& s) const;
  // Whether s holds an echo of a secret in any of the forms RemoveIn finds.
  bool Holds(std::string_view s) const;
  // RemoveIn applied to each string value of the JSON text json (object keys
  // and everything outside strings stay as they are), so the text stays
  // valid JSON whatever a secret looks like; false when nothing changed. A
  // text that is not JSON is scanned as far as its strings can be told apart.
  bool RemoveInJsonStrings(std::string& json) const;

 private:
  std::vector<std::unique_ptr<re2::RE2>> patterns_;
};

}  // namespace redact
