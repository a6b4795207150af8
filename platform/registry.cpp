/*
 * Turns registry text into two trees of keys and serves read-only queries on them through handles.
 * The tree is built on first use and cached; text set by the program wins over a file, and a file
 * over the built-in text. Changing the source only drops the cache, so the next use of a root
 * handle builds a new tree while keys already open go on reading the old one, which they share
 * ownership of. reg_lock guards the cache and the choice of source; a finished tree is no longer
 * modified and is read without the lock.
 */
#include "platform/registry.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/card.h"
#include "platform/card_machine.h"
#include "platform/crt.h"

namespace plat {
namespace {

// type tells which of text and dword holds the data. An empty name marks the key's default value.
struct reg_value {
  std::string name;
  unsigned long type = reg_sz;
  std::string text;
  uint32_t dword = 0;
};

// Children are held by pointer so that a node keeps its address when its parent's list grows; the
// parser's current key and open handles rely on this.
struct node {
  std::string name;
  std::vector<std::unique_ptr<node>> kids;
  std::vector<reg_value> values;
};

struct tree {
  node hklm, hkcu;
};

// The casts matter: std::tolower() is undefined for negative char values.
bool same_name(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// A new key goes to the end, which keeps the file's order for enumeration, and it keeps the
// spelling under which it was first seen.
node* child(node* n, const std::string& name, bool create) {
  for (auto& k : n->kids)
    if (same_name(k->name, name)) return k.get();
  if (!create) return nullptr;
  n->kids.push_back(std::make_unique<node>());
  n->kids.back()->name = name;
  return n->kids.back().get();
}

// Empty parts are dropped, so leading, trailing and doubled backslashes do no harm. An empty path
// gives no parts, which reg_open_key() takes as the parent itself.
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : path) {
    if (c == '\\') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

// A quoted text starting at s[i] == '"'; i ends after the closing quote.
bool read_quoted(const std::string& s, size_t& i, std::string& out) {
  if (i >= s.size() || s[i] != '"') return false;
  out.clear();
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '"')) {
      out += s[++i];
    } else if (s[i] == '"') {
      ++i;
      return true;
    } else {
      out += s[i];
    }
  }
  return false;
}

// Keeps one current key while going through the lines. A value is stored only after its whole line
// has been checked, so a bad line leaves the tree's values as they were.
void parse_into(tree& t, const std::string& text, const std::string& source) {
  std::istringstream in(text);
  std::string raw;
  int line_no = 0;
  node* cur = nullptr;
  auto bad = [&](const char* why) {
    std::fprintf(stderr, "registry %s:%d: %s\n", source.c_str(), line_no, why);
  };
  while (std::getline(in, raw)) {
    ++line_no;
    std::string line = trim(raw);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      // Cleared before the checks, so that values below an unreadable key line are reported
      // instead of landing in the previous key.
      cur = nullptr;
      if (line.back() != ']') {
        bad("a key line must end with ']'");
        continue;
      }
      std::vector<std::string> parts = split_path(line.substr(1, line.size() - 2));
      if (parts.empty()) {
        bad("empty key");
        continue;
      }
      node* root = nullptr;
      if (same_name(parts[0], "HKEY_LOCAL_MACHINE") || same_name(parts[0], "HKLM"))
        root = &t.hklm;
      else if (same_name(parts[0], "HKEY_CURRENT_USER") || same_name(parts[0], "HKCU"))
        root = &t.hkcu;
      if (!root) {
        bad("unknown root key");
        continue;
      }
      cur = root;
      // Missing levels are created on the way, and a key named twice is continued, not replaced.
      for (size_t i = 1; i < parts.size(); ++i) cur = child(cur, parts[i], true);
      continue;
    }
    if (line[0] != '"' && line[0] != '@') {
      bad("not a key or value line");
      continue;
    }
    reg_value v;
    size_t i = 0;
    // '@' leaves the name empty, which is what a query with a null or empty name looks for.
    if (line[0] == '@') {
      i = 1;
    } else if (!read_quoted(line, i, v.name)) {
      bad("unterminated value name");
      continue;
    }
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i >= line.size() || line[i] != '=') {
      bad("'=' expected after the value name");
      continue;
    }
    std::string rest = trim(line.substr(i + 1));
    if (!rest.empty() && rest[0] == '"') {
      size_t j = 0;
      // The closing quote must end the line; anything after it makes the value malformed.
      if (!read_quoted(rest, j, v.text) || j != rest.size()) {
        bad("malformed text value");
        continue;
      }
      v.type = reg_sz;
    } else if (rest.size() > 6 && same_name(rest.substr(0, 6), "dword:")) {
      std::string hex = rest.substr(6);
      // This check comes before std::stoul(), which would throw on text without digits; 8 digits
      // also limit the value to ffffffff, which fits 32 bits.
      if (hex.size() > 8 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        bad("a dword is 1 to 8 hexadecimal digits");
        continue;
      }
      v.type = reg_dword;
      v.dword = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
    } else {
      bad("a value is \"text\" or dword:hex");
      continue;
    }
    if (!cur) {
      bad("value outside a key");
      continue;
    }
    // A repeated name overwrites the earlier value in place, so the last one in the text counts
    // and names stay unique within a key.
    bool replaced = false;
    for (auto& old : cur->values)
      if (same_name(old.name, v.name)) {
        old = v;
        replaced = true;
      }
    if (!replaced) cur->values.push_back(v);
  }
}

// The reverse of read_quoted(): C:\a becomes "C:\\a".
std::string quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Narrowing to 32 bits first keeps negative numbers at 8 digits: 24 gives dword:00000018 and -1
// gives dword:ffffffff.
std::string dword_text(long v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "dword:%08x", static_cast<unsigned>(static_cast<uint32_t>(v)));
  return buf;
}

std::mutex reg_lock;
std::shared_ptr<tree> cached;
// Optional, because a text that was set but is empty means an empty registry, not a return to the
// file or the built-in text.
std::optional<std::string> override_text;
std::string override_file;

// The tree is built with reg_lock held, so threads asking together get the same one. The lock is
// not recursive: nothing reached from here, builtin_registry_text() included, may call a function
// that takes it.
std::shared_ptr<tree> current_tree() {
  std::lock_guard<std::mutex> g(reg_lock);
  if (cached) return cached;
  auto t = std::make_shared<tree>();
  if (override_text) {
    parse_into(*t, *override_text, "text");
  } else {
    std::string path = override_file.empty() ? env("PLAT_REGISTRY") : override_file;
    if (path.empty()) {
      parse_into(*t, machine::builtin_registry_text(), "built-in");
    } else {
      std::ifstream f(path, std::ios::binary);
      if (!f) {
        std::fprintf(stderr, "registry: cannot read %s; the registry is empty\n", path.c_str());
      } else {
        std::ostringstream ss;
        ss << f.rdbuf();
        parse_into(*t, ss.str(), path);
      }
    }
  }
  // An unreadable file is cached too, as an empty tree, so it is reported once and not tried again
  // until the cache is dropped.
  cached = t;
  return t;
}

}  // namespace

// n points into t, so the two must be set together. Records made by reg_open_key() have root 0.
struct reg_key_rec {
  std::shared_ptr<tree> t;  // keeps the tree alive while the key is open
  node* n = nullptr;
  int root = 0;             // predefined handles: 1 local machine, 2 current user
};

namespace {
// The root handles hold no tree; each call looks up the current one for them. They are static
// objects and must not be deleted.
reg_key_rec hklm_rec{nullptr, nullptr, 1};
reg_key_rec hkcu_rec{nullptr, nullptr, 2};
bool predefined(hkey k) { return k == &hklm_rec || k == &hkcu_rec; }
}  // namespace

const hkey hkey_local_machine = &hklm_rec;
const hkey hkey_current_user = &hkcu_rec;

// On success the caller owns a new handle and must give it to reg_close_key(), even when the path
// was empty. Once the arguments pass the first check, a failure leaves *result null.
long reg_open_key(hkey parent, const char* subkey, hkey* result) {
  if (!parent || !result) return reg_invalid_parameter;
  *result = nullptr;
  std::shared_ptr<tree> t;
  node* n = nullptr;
  if (predefined(parent)) {
    t = current_tree();
    n = parent->root == 1 ? &t->hklm : &t->hkcu;
  } else {
    t = parent->t;
    n = parent->n;
  }
  if (!n) return reg_invalid_handle;
  for (const std::string& part : split_path(subkey ? subkey : "")) {
    n = child(n, part, false);
    if (!n) return reg_file_not_found;
  }
  *result = new reg_key_rec{t, n, 0};
  return reg_ok;
}

// The buffer must also hold the terminator: "ASIO" needs 5 and reports 4. As *name_len is
// overwritten on success, set it again before the next index. When the buffer is too small it is
// left unchanged, unlike in reg_query_value(). Count up from 0 until reg_no_more_items.
long reg_enum_key(hkey key, unsigned long index, char* name, unsigned long* name_len) {
  if (!key || !name || !name_len) return reg_invalid_parameter;
  std::shared_ptr<tree> t = predefined(key) ? current_tree() : key->t;
  node* n = predefined(key) ? (key->root == 1 ? &t->hklm : &t->hkcu) : key->n;
  if (!n) return reg_invalid_handle;
  if (index >= n->kids.size()) return reg_no_more_items;
  const std::string& s = n->kids[index]->name;
  if (s.size() + 1 > *name_len) return reg_more_data;
  std::memcpy(name, s.c_str(), s.size() + 1);
  *name_len = static_cast<unsigned long>(s.size());
  return reg_ok;
}

// Root handles are refused here; to read a root's own values, open it with an empty subkey first.
// The type is stored before the size is checked, so it is known even when the data does not fit.
long reg_query_value(hkey key, const char* value_name, unsigned long* type, void* data,
                     unsigned long* data_len) {
  if (!key || predefined(key) || !key->n) return reg_invalid_handle;
  std::string want = value_name ? value_name : "";
  for (const reg_value& v : key->n->values) {
    if (!same_name(v.name, want)) continue;
    if (type) *type = v.type;
    unsigned long need = v.type == reg_dword ? 4 : static_cast<unsigned long>(v.text.size() + 1);
    if (!data) {
      if (data_len) *data_len = need;
      return reg_ok;
    }
    if (!data_len) return reg_invalid_parameter;
    if (*data_len < need) {
      *data_len = need;
      return reg_more_data;
    }
    if (v.type == reg_dword) {
      uint32_t d = v.dword;
      // Copied bytewise because the caller's buffer need not be aligned for a 32-bit integer.
      std::memcpy(data, &d, 4);
    } else {
      std::memcpy(data, v.text.c_str(), need);
    }
    *data_len = need;
    return reg_ok;
  }
  return reg_file_not_found;
}

// Closing a root handle does nothing and succeeds. Deleting another record releases its share of
// the tree, which frees a replaced tree once its last key is closed.
long reg_close_key(hkey key) {
  if (!key) return reg_invalid_handle;
  if (!predefined(key)) delete key;
  return reg_ok;
}

}  // namespace plat

namespace plat::machine {

// The text is reset because it would otherwise win over the file. An empty path goes back to
// PLAT_REGISTRY or the built-in text. The file is not opened before the tree is next needed.
void set_registry_file(const std::string& path) {
  std::lock_guard<std::mutex> g(reg_lock);
  override_text.reset();
  override_file = path;
  cached.reset();
}

// The text stays in force until set_registry_file() is called.
void set_registry_text(const std::string& text) {
  std::lock_guard<std::mutex> g(reg_lock);
  override_text = text;
  cached.reset();
}

// An explicit text or file does not depend on the card or the drivers, so its cached tree is kept.
// With neither set the cache is dropped, and a file named by PLAT_REGISTRY is then read again too.
void builtin_registry_changed() {
  std::lock_guard<std::mutex> g(reg_lock);
  if (!override_text && override_file.empty()) cached.reset();
}

// Written in the file's own format so that it goes through the same parser as a user's file.
// Drivers that are not registered are left out.
std::string builtin_registry_text() {
  std::string s = "; The machine's registry: its ASIO drivers and the virtual card's record.\n";
  for (const asio_driver& d : current_layout().asio) {
    if (!d.registered) continue;
    s += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ASIO\\" + d.name + "]\n";
    s += "\"CLSID\"=" + quote(clsid_of(d)) + "\n";
    s += "\"Description\"=" + quote(d.description.empty() ? d.name : d.description) + "\n";
  }
  vcard::converters c = card::current_converters();
  s += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\CVLN\\ZAPH\\CardInfo\\CardType0]\n";
  s += "\"Name\"=" + quote(c.name) + "\n";
  s += "\"bits\"=" + dword_text(c.bits) + "\n";
  // Follows from bits: a 24-bit converter gives 8.
  s += "\"left\"=" + dword_text(32 - c.bits) + "\n";
  s += "\"nbps\"=" + dword_text(4) + "\n";
  s += "\"ncad\"=" + dword_text(c.n_ad) + "\n";
  s += "\"ncda\"=" + dword_text(c.n_da) + "\n";
  // Names count from 1 while the arrays count from 0. Full scale is stored in whole millivolts,
  // rounded to the nearest: 2.5 V in ad_volts[0] becomes "ad1_mv_fs"=dword:000009c4.
  for (int k = 0; k < c.n_ad; ++k)
    s += "\"ad" + std::to_string(k + 1) + "_mv_fs\"=" +
         dword_text(std::lround(c.ad_volts[k] * 1000)) + "\n";
  for (int k = 0; k < c.n_da; ++k)
    s += "\"da" + std::to_string(k + 1) + "_mv_fs\"=" +
         dword_text(std::lround(c.da_volts[k] * 1000)) + "\n";
  return s;
}

}  // namespace plat::machine
