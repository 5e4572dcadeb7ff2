/*
 * Finds "@name" mentions in a message by scanning each "@" that starts the text or follows white
 * space and trying the known names, longest first, against the bytes after it. Text and names are
 * lower-cased once up front when that keeps byte lengths, so offsets in the lowered copy equal
 * offsets in the original. Each match is turned into a Mention from the person's id, the byte
 * offset of "@", the byte length of "@" plus the name, and the agent flag.
 */
#include "doc/mentions.hpp"

#include <algorithm>
#include <optional>

#include <glib.h>

#include "base/utf8.hpp"
#include "doc/model_glue.hpp"

namespace chat {

namespace {

// g_utf8_strdown can change the byte length. Refusing such results keeps every byte offset found
// in the lowered copy valid for the original text.
std::optional<std::string> lower_same_length(std::string_view s) {
  gchar* lower = g_utf8_strdown(s.data(), static_cast<gssize>(s.size()));
  std::string out(lower);
  g_free(lower);
  if (out.size() != s.size()) return std::nullopt;
  return out;
}

// The character that ends just before byte `pos` of valid UTF-8.
gunichar char_before(std::string_view s, std::size_t pos) {
  const char* p = g_utf8_find_prev_char(s.data(), s.data() + pos);
  return p == nullptr ? 0 : g_utf8_get_char(p);
}

}  // namespace

std::vector<Mention> detect_mentions(std::string_view text,
                                     const std::vector<KnownPerson>& people) {
  std::vector<Mention> out;
  if (text.empty() || text.find('@') == std::string_view::npos) return out;
  if (!zarn::utf8::valid_without_nul(text)) return out;

  std::vector<const KnownPerson*> candidates;
  candidates.reserve(people.size());
  for (const auto& p : people) candidates.push_back(&p);
  // Sorted by byte length, longest first and stable for ties, so the first name that matches at an
  // "@" is the longest. For "@Ann Lee" with people "Ann" and "Ann Lee", "Ann Lee" is tried first
  // and wins.
  std::stable_sort(
      candidates.begin(), candidates.end(),
      [](const KnownPerson* a, const KnownPerson* b) { return a->name.size() > b->name.size(); });

  const std::optional<std::string> lowered = lower_same_length(text);
  const bool folded = lowered.has_value();
  // When lowering would change the text's length, the original text and names are compared as they
  // are, so matching is case-sensitive then.
  const std::string_view hay = folded ? std::string_view(*lowered) : text;

  // The names as compared: lower-cased when the text is; a name whose lower
  // case changes its length cannot match then.
  std::vector<std::optional<std::string>> names;
  names.reserve(candidates.size());
  for (const auto* p : candidates) {
    if (p->name.empty() || !zarn::utf8::valid_without_nul(p->name)) {
      names.emplace_back();
    } else if (folded) {
      names.push_back(lower_same_length(p->name));
    } else {
      names.emplace_back(p->name);
    }
  }

  std::size_t pos = 0;
  while (pos < hay.size()) {
    const std::size_t at = hay.find('@', pos);
    if (at == std::string_view::npos) break;
    pos = at + 1;
    // An "@" inside a word, as in an e-mail address, is skipped.
    if (at > 0 && !g_unichar_isspace(char_before(hay, at))) continue;
    const std::string_view rest = hay.substr(at + 1);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (!names[i]) continue;
      const std::string& name = *names[i];
      if (!rest.starts_with(name)) continue;
      const std::size_t after = name.size();
      // The name must end at the end of the text or before a character that is not a letter or
      // digit, so "@Annie" does not match "Ann".
      if (after < rest.size() && g_unichar_isalnum(g_utf8_get_char(rest.data() + after))) continue;
      out.push_back(make_mention(candidates[i]->id, at, name.size() + 1, candidates[i]->is_agent));
      // Scanning resumes after the matched name, so an "@" inside the name is not taken as another
      // mention.
      pos = at + 1 + name.size();
      break;
    }
  }
  return out;
}

}  // namespace chat
