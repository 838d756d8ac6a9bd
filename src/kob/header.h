// HTTP header maps: names in canonical form ("Content-Type",
// "X-Kob-Request-Id"), each with its list of values in arrival order.
//
// Used for request headers (built by the request path, signed by the
// transport) and reply headers. A Header is a plain value; copy it to hand
// it to another task.
#ifndef SHIFTPOST_KOB_HEADER_H_
#define SHIFTPOST_KOB_HEADER_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace shiftpost::kob {

// The canonical form of a header name: the first letter and every letter
// after a hyphen upper case, all other letters lower case. A name holding a
// byte that is not allowed in a header name (a space, for example) is
// returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;

  // Appends a value under the canonical name.
  void Add(std::string_view name, std::string value);
  // Replaces every value of the canonical name with this one.
  void Set(std::string_view name, std::string value);
  // The first value of the canonical name, or "".
  std::string Get(std::string_view name) const;
  // All values of the canonical name.
  const std::vector<std::string>& Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Del(std::string_view name);

  // Entries stored under a name exactly as given, without canonicalising it
  // (for maps of user metadata whose names the caller spelled).
  void AddRaw(const std::string& name, std::string value) { map_[name].push_back(std::move(value)); }

  const Map& map() const { return map_; }
  bool empty() const { return map_.empty(); }
  bool operator==(const Header& other) const = default;

 private:
  Map map_;
};

// The header map as "map[Name1:[v1 v2] Name2:[v3]]", names in ascending
// order, the form the upload verification messages print.
std::string FormatHeaderMap(const Header& header);

}  // namespace shiftpost::kob

#endif  // SHIFTPOST_KOB_HEADER_H_
