/*
 * Builds a benchmark workspace: the document is seeded with demo content, then messages are
 * appended to kGrownChannel, each with an author, time, text and sometimes reactions derived from
 * its index, in either the plain or the varied pattern.
 */
#include "bench_common/workspace.hpp"

#include <string>

#include "doc/messages.hpp"
#include "doc/readers.hpp"
#include "doc/seeds.hpp"

namespace chat::bench {

WorkspaceDoc grown_demo_workspace(std::size_t messages, GrownMessages kind) {
  const bool varied = kind == GrownMessages::varied;
  WorkspaceDoc d;
  seed_demo_content(d);
  const std::size_t have = read_messages(d, kGrownChannel).size();
  // Indices continue from the channel's current count, so ids carry on from the seeded messages,
  // and a count already at or above `messages` adds nothing.
  for (std::size_t i = have; i < messages; ++i) {
    NewMessage m;
    if (varied) {
      m.author = (i % 3 == 0) ? "u_lena" : (i % 3 == 1 ? "u_me" : "u_kira");
      m.ts = 1782471840 + static_cast<std::int64_t>(i) * 200;
    } else {
      m.author = (i % 3 == 0) ? "u_lena" : "u_me";
      m.ts = 1782471840 + static_cast<std::int64_t>(i);
    }
    m.text = "message number " + std::to_string(i) + " with a little text in it";
    if (varied && i % 9 == 0)
      m.text += "\nand a second line, and sometimes a longer tail that wraps";
    if (i % 10 == 0) m.reactions = {{"\U0001F44D", {"u_me", "u_otto"}}};
    append_message(d, kGrownChannel, "m_bench_" + std::to_string(i), m);
  }
  (void)d.heads();
  return d;
}

}  // namespace chat::bench
