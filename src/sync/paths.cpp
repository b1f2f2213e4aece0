/*
 * Lexical path arithmetic on '/'-separated strings. cleanPath normalises, joinPath and dirName are
 * built on it, and relPath compares two cleaned paths element by element. containPath chains them:
 * it joins a peer path under base, cleans it, takes it relative to base, and refuses anything
 * whose relative form starts by climbing. windowsNameRefused and its helper judge each element's
 * text against Windows naming rules, and no function reads the file system.
 */
#include "sync/paths.h"

#include "sync/safe_fs.h"

namespace ovra::sync {

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::string out;
  out.reserve(p.size());
  if (rooted) out.push_back('/');
  // Length of the prefix that ".." may not remove: the root, or leading ".." elements of a
  // relative path.
  size_t dotdot = out.size();
  size_t i = 0;
  const size_t n = p.size();
  while (i < n) {
    if (p[i] == '/') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < n && p[j] != '/') ++j;
    std::string_view elem = p.substr(i, j - i);
    i = j;
    if (elem == ".") continue;
    if (elem == "..") {
      // For "a/b/../c", out is "a/b" when ".." arrives. The loop backs k to 2 and the resize
      // leaves "a", and then "c" makes "a/c".
      if (out.size() > dotdot) {
        // Back up to the previous separator.
        size_t k = out.size();
        while (k > dotdot && out[k - 1] != '/') --k;
        // When no separator is left above dotdot, the whole removable part goes: "/a" followed by
        // ".." leaves "/", and "a" leaves "".
        out.resize(k > dotdot ? k - 1 : dotdot);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        dotdot = out.size();
      }
      continue;
    }
    // No separator goes before the first element, nor after the root's own slash.
    if (out.size() > (rooted ? 1u : 0u)) out.push_back('/');
    out.append(elem);
  }
  // Everything cancelled out, as in "a/..", so the result is "." like the empty input.
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  // Both empty gives "" rather than "."; containPath turns that into ".".
  if (a.empty()) return b.empty() ? std::string() : cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string s;
  s.reserve(a.size() + 1 + b.size());
  s.append(a).push_back('/');
  s.append(b);
  return cleanPath(s);
}

Result<std::string> relPath(std::string_view basepath, std::string_view targpath) {
  std::string base = cleanPath(basepath);
  std::string targ = cleanPath(targpath);
  // Equal paths must be caught here, because the loop below stops only on an element that differs.
  if (targ == base) return std::string(".");
  // A base of "." has no elements, so all of the target's elements are left over.
  if (base == ".") base.clear();
  auto cannot = [&] {
    return fail(newError("Rel: can't make {} relative to {}", targpath, basepath));
  };
  const bool baseSlashed = !base.empty() && base[0] == '/';
  const bool targSlashed = !targ.empty() && targ[0] == '/';
  // An absolute path and a relative one share no starting point.
  if (baseSlashed != targSlashed) return cannot();
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  // Skips the common leading elements; b0 and t0 mark the start of the first differing element,
  // and bi and ti mark its end.
  while (true) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) {
      break;
    }
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // A leftover ".." in base would need the name of the folder above it, which lexical work cannot
  // know, so relPath("..", "x") fails.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return cannot();
  // One ".." is added for each base element left over. relPath("a/b", "x") starts with "..", adds
  // "/.." for the one separator after b0, and then "/x", giving "../../x".
  if (b0 != bl) {
    std::string out(2, '.');
    for (size_t k = b0; k < bl; ++k) {
      if (base[k] == '/') out += std::string_view("/..");
    }
    if (t0 != tl) {
      out.push_back('/');
      out += std::string_view(targ).substr(t0);
    }
    return out;
  }
  // Base was a prefix of target, so the rest of target is the answer.
  return targ.substr(t0);
}

std::string baseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t k = p.rfind('/');
  return std::string(k == std::string_view::npos ? p : p.substr(k + 1));
}

std::string dirName(std::string_view p) {
  size_t k = p.rfind('/');
  if (k == std::string_view::npos) return ".";
  // The separator is kept so that "/a" gives "/" after cleaning instead of ".".
  return cleanPath(p.substr(0, k + 1));
}

namespace {

bool reservedDeviceName(std::string_view name) {
  // The device is what stands before the first dot, blanks before the dot not counting.
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string up;
  // Only ASCII letters are upper-cased and other bytes pass through unchanged, which keeps the
  // two-byte superscript check below intact.
  for (char ch : stem) up.push_back(ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch);
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL" || up == "CONIN$" || up == "CONOUT$") {
    return true;
  }
  // This covers COM1 to COM9 and LPT1 to LPT9; COM0 and COM10 are ordinary names.
  if (up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT"))) {
    return up[3] >= '1' && up[3] <= '9';
  }
  // COM and LPT with a superscript digit (U+00B9, U+00B2, U+00B3) are devices too.
  if (up.size() == 5 && (up.starts_with("COM") || up.starts_with("LPT")) &&
      static_cast<unsigned char>(up[3]) == 0xC2) {
    // The name is five bytes because a superscript digit takes two bytes in UTF-8.
    const auto d = static_cast<unsigned char>(up[4]);
    return d == 0xB9 || d == 0xB2 || d == 0xB3;
  }
  return false;
}

}  // namespace

bool windowsNameRefused(std::string_view p) {
  // This is checked before the loop, which skips the empty elements that a leading "//" produces.
  if (p.starts_with("//")) return true;
  size_t i = 0;
  // The <= visits the empty element after a final '/' and ends the loop with i past the end.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view e = p.substr(i, j - i);
    i = j + 1;
    // Empty, "." and ".." elements are left to the containment rule.
    if (e.empty() || e == "." || e == "..") continue;
    if (e.find_first_of("\\:") != std::string_view::npos) return true;
    // Windows drops these, so "name." would refer to "name".
    if (e.back() == '.' || e.back() == ' ') return true;
    if (reservedDeviceName(e)) return true;
  }
  return false;
}

bool containPath(std::string_view base, std::string_view p, Contained& out) {
  if (kWindowsNames && windowsNameRefused(p)) return false;
  // Joining onto base (rather than testing p alone) is what turns "/etc/x" into "<base>/etc/x".
  std::string target = joinPath(base, p);
  // This happens only when both base and p are empty.
  if (target.empty()) target.push_back('.');
  auto rel = relPath(base, target);
  if (!rel) return false;
  // Only a whole ".." element climbs, so "..x/y" passes.
  if (*rel == ".." || rel->starts_with("../")) return false;
  out.target = std::move(target);
  out.rel = std::move(*rel);
  return true;
}

std::vector<std::string> splitElements(std::string_view rel) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    std::string_view e = rel.substr(i, j - i);
    // Empty and "." elements are dropped, so "a//./b" gives a and b.
    if (!e.empty() && e != ".") out.emplace_back(e);
    i = j + 1;
  }
  return out;
}

}  // namespace ovra::sync
