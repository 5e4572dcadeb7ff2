#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "../src/stable_ports.hpp"
#include "crdt/file.hpp"
#include "docsync/exchange.hpp"
#include "docsync/wire.hpp"

namespace zarn::docsync {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() /
           ("docsync-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  static int& counter() {
    static int n = 0;
    return n;
  }
};

// A copy of the document with its exchange.
struct Copy {
  TempDir dir;
  crdt::Document doc;
  std::array<std::uint8_t, 64> key{};
  std::unique_ptr<Exchange> ex;

  Copy() { key = *load_or_create_key(dir.path); }
  std::string id() const { return key_id(key); }
  p2p::EndpointAddr addr() const { return *p2p::parse_ticket(ex->ticket()); }
  // Starts listing `peers`; a peer without an address is accepted, not dialled.
  void start(std::vector<p2p::EndpointAddr> peers, std::chrono::milliseconds max_retry = 200ms) {
    Settings s;
    s.data_dir = dir.path;
    s.peers = std::move(peers);
    s.endpoint = p2p::EndpointConfig::loopback();
    s.first_retry = 50ms;
    s.max_retry = max_retry;
    auto r = Exchange::start(std::move(s));
    ASSERT_TRUE(r) << r.error().text();
    ex = std::move(*r);
  }
  void say(const std::string& k, const std::string& text) {
    ASSERT_TRUE(doc.put(crdt::ObjId::root(), k, crdt::Scalar::str(text)));
    doc.commit();
  }
  std::optional<std::string> read(const std::string& k) const {
    auto v = doc.get(crdt::ObjId::root(), k);
    if (!v || !*v) return std::nullopt;
    const auto* s = std::get_if<crdt::Scalar>(&**v);
    if (s == nullptr || s->get_if<std::string>() == nullptr) return std::nullopt;
    return *s->get_if<std::string>();
  }
};

p2p::EndpointAddr id_only(const Copy& c) {
  return p2p::EndpointAddr{c.id(), {}};
}

// Polls every copy until `done` holds or the time is up.
template <class F>
bool pump(std::initializer_list<Copy*> copies, F done, std::chrono::milliseconds limit = 5000ms) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    for (Copy* c : copies) c->ex->poll(c->doc);
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

TEST(Exchange, CopiesConvergeAfterWritingApartThenLiveChangesTravel) {
  Copy a, b;
  // Both write while apart.
  for (int i = 0; i < 20; ++i) {
    a.say("a" + std::to_string(i), "from a");
    b.say("b" + std::to_string(i), "from b");
  }
  a.say("same", "a wrote");
  b.say("same", "b wrote");
  a.start({id_only(b)});
  b.start({a.addr()});
  ASSERT_TRUE(pump({&a, &b}, [&] { return a.doc.heads() == b.doc.heads(); }));
  EXPECT_EQ(a.doc.length(crdt::ObjId::root()).value(), 41u);
  EXPECT_EQ(a.read("same"), b.read("same"));
  EXPECT_EQ(a.doc.waiting_changes(), 0u);

  // Afterwards single changes travel both ways.
  a.say("live", "hello");
  ASSERT_TRUE(pump({&a, &b}, [&] { return b.read("live") == "hello"; }));
  b.say("live", "edited");
  ASSERT_TRUE(pump({&a, &b}, [&] { return a.read("live") == "edited"; }));
  EXPECT_EQ(a.doc.heads(), b.doc.heads());
}

TEST(Exchange, ALateCopyCatchesUpAndIsForwardedTo) {
  Copy a, b, c;
  for (int i = 0; i < 500; ++i) a.say("m" + std::to_string(i), "text " + std::to_string(i));
  a.start({id_only(b), id_only(c)});
  b.start({a.addr()});
  ASSERT_TRUE(pump({&a, &b}, [&] { return a.doc.heads() == b.doc.heads(); }));
  c.start({a.addr()});
  ASSERT_TRUE(pump({&a, &b, &c}, [&] { return c.doc.heads() == a.doc.heads(); }));
  EXPECT_EQ(c.read("m499"), "text 499");
  // What c writes reaches b through a, which b does not list.
  c.say("from-c", "hi");
  ASSERT_TRUE(pump({&a, &b, &c}, [&] { return b.read("from-c") == "hi"; }));
}

// Between two frames of a history nothing may wait to be taken, yet the
// history is still coming in (an exit then saves and leaves at once); live
// changes one at a time are not a history.
TEST(Exchange, AHistoryJustTakenCountsAsComingInALiveChangeDoesNot) {
  Copy a, b;
  for (int i = 0; i < 300; ++i) a.say("m" + std::to_string(i), "text " + std::to_string(i));
  a.start({id_only(b)});
  b.start({a.addr()});
  ASSERT_TRUE(pump({&a, &b}, [&] { return a.doc.heads() == b.doc.heads(); }));
  EXPECT_FALSE(b.ex->catching_up());
  EXPECT_TRUE(b.ex->receiving());
  ASSERT_TRUE(pump(
      {&a, &b}, [&] { return !b.ex->receiving(); }, 30s));
  a.say("live", "one change");
  ASSERT_TRUE(pump({&a, &b}, [&] { return b.read("live") == "one change"; }));
  EXPECT_FALSE(b.ex->receiving());
}

// A long history arrives in frames that take much longer to merge than a
// poll may: each poll merges a slice of a frame, never a whole one, and the
// copies end up equal.
TEST(Exchange, ALongHistoryIsMergedASliceAtATime) {
  constexpr int kChanges = 1500;
  constexpr int kOpsEach = 100;
  Copy a, b;
  const auto text = b.doc.put_object(crdt::ObjId::root(), "text", crdt::ObjKind::text);
  ASSERT_TRUE(text);
  std::mt19937 rng(7);
  for (int i = 0; i < kChanges; ++i) {
    for (int k = 0; k < kOpsEach; ++k) {
      const std::size_t at = rng() % (b.doc.length(*text).value() + 1);
      ASSERT_TRUE(b.doc.splice_text(*text, at, 0, "x"));
    }
    b.doc.commit();
  }
  a.start({id_only(b)});
  b.start({a.addr()});
  std::size_t seen = 0, largest = 0;
  ASSERT_TRUE(pump(
      {&a, &b},
      [&] {
        const std::size_t have = a.doc.change_count();
        largest = std::max(largest, have - seen);
        seen = have;
        return have == kChanges;
      },
      120s));
  // Merged whole, a frame here is hundreds of changes.
  EXPECT_LE(largest, 400u);
  EXPECT_EQ(a.doc.heads(), b.doc.heads());
  // Object ids are the document's own: a's text is found by its key.
  const auto held = a.doc.get(crdt::ObjId::root(), "text");
  ASSERT_TRUE(held && *held);
  EXPECT_EQ(a.doc.text(std::get<crdt::ObjRef>(**held).id).value(), b.doc.text(*text).value());
}

TEST(Exchange, CopiesThatDialEachOtherKeepOneConnection) {
  Copy a, b;
  // b's ticket from an earlier start; its port is taken again.
  b.start({});
  const auto b_addr = b.addr();
  b.ex.reset();
  a.say("k", "from a");
  a.start({b_addr});
  b.start({a.addr()});
  ASSERT_EQ(b.addr().id, b_addr.id);
  // Each dial may be counted on its side for a moment before the race is
  // settled and one of them is let go: wait until one connection has held.
  // a's first dial went out before b was listening; it is answered only when
  // its first packet is sent again, about a second later, and may then still
  // win the race, so the connection must have held longer than that.
  auto held_since = std::chrono::steady_clock::now();
  ASSERT_TRUE(pump(
      {&a, &b},
      [&] {
        const auto now = std::chrono::steady_clock::now();
        if (a.ex->connected() != 1 || b.ex->connected() != 1) held_since = now;
        return now - held_since >= 1500ms;
      },
      10000ms));
  // Both dials settled on one connection, which stays.
  EXPECT_FALSE(pump(
      {&a, &b}, [&] { return a.ex->connected() != 1 || b.ex->connected() != 1; }, 1500ms));
  b.say("k2", "from b");
  ASSERT_TRUE(pump({&a, &b}, [&] { return a.read("k2") == "from b" && b.read("k") == "from a"; }));

  // b comes back with its key and port: it is reached again.
  b.ex.reset();
  b.start({a.addr()});
  b.say("k3", "after the restart");
  ASSERT_TRUE(pump({&a, &b}, [&] { return a.read("k3") == "after the restart"; }));
  EXPECT_TRUE(pump({&a, &b}, [&] { return a.ex->connected() == 1 && b.ex->connected() == 1; }));
}

TEST(Exchange, AStrangerIsRefused) {
  Copy a, b, stranger;
  a.say("secret", "kept");
  a.start({id_only(b)});
  stranger.start({a.addr()});
  EXPECT_FALSE(pump(
      {&a, &stranger}, [&] { return stranger.read("secret").has_value(); }, 1000ms));
  EXPECT_EQ(a.ex->connected(), 0u);
}

TEST(Exchange, BadBytesDropTheConnectionChangeNothingAndThePeerComesBack) {
  Copy a, b;
  a.say("k", "v");
  a.start({id_only(b)});
  const auto heads_before = a.doc.heads();

  crdt::Document other;
  ASSERT_TRUE(other.put(crdt::ObjId::root(), "evil", crdt::Scalar::str("x")));
  other.commit();
  auto changes = encode_changes(other.changes()).at(0);
  auto forged = changes;
  forged[kFrameHeader + 4] ^= 1;
  auto truncated = changes;
  truncated.resize(truncated.size() - 3);
  std::vector<std::uint8_t> oversized{2, 0xff, 0xff, 0xff, 0x7f};
  std::vector<std::uint8_t> random(300);
  for (std::size_t i = 0; i < random.size(); ++i)
    random[i] = static_cast<std::uint8_t>(i * 37 + 11);
  // A change that decodes by hash but not as a change.
  crdt::EncodedChange junk;
  junk.bytes.assign(40, 0xab);
  auto refused = encode_changes(std::span(&junk, 1)).at(0);
  std::vector<std::uint8_t> old_version{'Z', 'D', 'X', 99};

  struct Case {
    const char* what;
    bool hello;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {"random bytes", false, random},       {"truncated frame", true, truncated},
      {"forged hash", true, forged},         {"oversized frame", true, oversized},
      {"undecodable change", true, refused}, {"unknown version", false, old_version}};
  for (const auto& c : cases) {
    p2p::EndpointConfig cfg = p2p::EndpointConfig::loopback();
    cfg.secret_key = b.key;  // a listed copy misbehaving
    auto ep = p2p::Endpoint::bind(cfg);
    ASSERT_TRUE(ep);
    auto conn = ep->connect(a.addr(), kAlpn).wait();
    ASSERT_TRUE(conn) << c.what;
    auto out = conn->open_uni();
    ASSERT_TRUE(out);
    if (c.hello) {
      ASSERT_TRUE(out->write_all(kHello));
    }
    ASSERT_TRUE(out->write_all(c.bytes));
    ASSERT_TRUE(out->finish());
    // a drops the connection; poll meanwhile so that what arrived is handled.
    std::atomic<bool> closed{false};
    std::jthread waiter([&] {
      conn->wait_closed();
      closed = true;
    });
    ASSERT_TRUE(pump({&a}, [&] { return closed.load(); })) << c.what;
    a.ex->poll(a.doc);
    EXPECT_EQ(a.doc.heads(), heads_before) << c.what;
    EXPECT_FALSE(a.read("evil")) << c.what;
  }

  // The same peer connects cleanly afterwards.
  b.start({a.addr()});
  ASSERT_TRUE(pump({&a, &b}, [&] { return b.read("k") == "v"; }));
}

// A listed copy speaking the protocol by hand: b's key, connected to `to`.
struct Raw {
  p2p::Endpoint ep;
  p2p::Connection conn;
  p2p::SendStream out;
  p2p::RecvStream in;
  std::jthread reader;

  explicit Raw(p2p::Endpoint e) : ep(std::move(e)) {}
  static std::unique_ptr<Raw> connect(const Copy& as, const Copy& to) {
    p2p::EndpointConfig cfg = p2p::EndpointConfig::loopback();
    cfg.secret_key = as.key;
    auto ep = p2p::Endpoint::bind(cfg);
    if (!ep) return nullptr;
    auto r = std::make_unique<Raw>(std::move(*ep));
    auto conn = r->ep.connect(to.addr(), kAlpn).wait();
    if (!conn) return nullptr;
    r->conn = *conn;
    auto out = r->conn.open_uni();
    if (!out || !out->write_all(kHello)) return nullptr;
    r->out = std::move(*out);
    return r;
  }
  bool send(const std::vector<std::uint8_t>& frame) { return out.write_all(frame).has_value(); }
  // The other side's frames, read on a thread of their own.
  void read_frames(std::function<void(FrameKind, std::vector<std::uint8_t>)> each) {
    reader = std::jthread([this, each] {
      auto s = conn.accept_uni();
      if (!s) return;
      in = std::move(*s);
      std::array<std::uint8_t, 4> hello{};
      if (!in.read_exact(hello)) return;
      for (;;) {
        std::array<std::uint8_t, kFrameHeader> h{};
        if (!in.read_exact(h)) return;
        auto kind = read_header(h);
        if (!kind) return;
        auto body = in.read_exact(kind->second);
        if (!body) return;
        each(kind->first, std::move(*body));
      }
    });
  }
  ~Raw() {
    conn.close();
    reader = {};
    ep.close();
  }
};

// The history `d` holds, one change at a time, each by a copy of its own
// author so that they follow each other.
std::vector<crdt::EncodedChange> chain(int n, const std::string& key) {
  crdt::Document d;
  std::vector<crdt::EncodedChange> out;
  for (int i = 0; i < n; ++i) {
    (void)d.put(crdt::ObjId::root(), key + std::to_string(i), crdt::Scalar::i64(i));
    d.commit();
    out.push_back(d.changes_from(d.change_count() - 1).at(0));
  }
  return out;
}

TEST(Exchange, AFrameWithARefusedChangeLeavesNothingEvenAfterARestart) {
  Copy a, b;
  const auto path = a.dir.path / "workspace.crdt";
  auto opened = crdt::DocumentFile::open(path);
  ASSERT_TRUE(opened);
  std::optional<crdt::DocumentFile> file(std::move(*opened));
  a.start({id_only(b)});
  // Two copies that (wrongly) share an actor: once the first's change is
  // here, the second's is refused.
  crdt::ActorId same{};
  same.fill(7);
  crdt::Document p(same), q(same), good;
  for (auto* d : {&p, &q, &good}) {
    ASSERT_TRUE(d->put(crdt::ObjId::root(),
                       d == &good ? "good"
                       : d == &p  ? "p"
                                  : "q",
                       crdt::Scalar::i64(1)));
    d->commit();
  }
  auto raw = Raw::connect(b, a);
  ASSERT_TRUE(raw);
  ASSERT_TRUE(raw->send(encode_changes(p.changes()).at(0)));
  ASSERT_TRUE(pump({}, [&] {
    a.ex->poll(file->doc());
    return file->doc().change_count() == 1;
  }));
  std::vector<crdt::EncodedChange> frame = good.changes();
  frame.push_back(q.changes().at(0));
  ASSERT_EQ(encode_changes(frame).size(), 1u);
  ASSERT_TRUE(raw->send(encode_changes(frame).at(0)));
  std::atomic<bool> closed{false};
  std::jthread waiter([&] {
    raw->conn.wait_closed();
    closed = true;
  });
  ASSERT_TRUE(pump({}, [&] {
    a.ex->poll(file->doc());
    (void)file->save_changes();
    return closed.load();
  }));
  EXPECT_FALSE(file->doc().get(crdt::ObjId::root(), "good")->has_value());
  EXPECT_EQ(file->doc().change_count(), 1u);
  EXPECT_EQ(file->doc().waiting_changes(), 0u);
  a.ex.reset();
  waiter = {};
  raw.reset();
  ASSERT_TRUE(file->save_changes());
  ASSERT_TRUE(file->compact());
  file.reset();
  auto again = crdt::DocumentFile::open(path);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->doc().get(crdt::ObjId::root(), "good")->has_value());
  EXPECT_EQ(again->doc().change_count(), 1u);
  EXPECT_EQ(again->doc().waiting_changes(), 0u);
}

TEST(Exchange, HeadsAreAnsweredOnceWithWhatThePeerLacks) {
  Copy a, b;
  const auto history = chain(300, "m");
  ASSERT_TRUE(a.doc.apply_changes(history));
  a.start({id_only(b)});
  auto raw = Raw::connect(b, a);
  ASSERT_TRUE(raw);
  std::mutex m;
  std::vector<crdt::EncodedChange> got;
  std::size_t heads_frames = 0;
  raw->read_frames([&](FrameKind kind, std::vector<std::uint8_t> body) {
    std::lock_guard lock(m);
    auto msg = decode_body(kind, body);
    if (!msg) return;
    if (std::holds_alternative<HeadsMsg>(*msg)) {
      ++heads_frames;
    } else {
      for (auto& c : std::get<ChangesMsg>(*msg).changes) got.push_back(std::move(c));
    }
  });
  // The peer holds the first 100 changes and says so many times.
  crdt::Document peer;
  ASSERT_TRUE(peer.apply_changes(std::span(history).first(100)));
  const auto heads = encode_heads(peer.heads());
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(raw->send(heads));
  ASSERT_TRUE(pump({&a}, [&] {
    std::lock_guard lock(m);
    return got.size() >= 200;
  }));
  // Time for any further answer to arrive.
  pump(
      {&a}, [] { return false; }, 500ms);
  std::lock_guard lock(m);
  EXPECT_EQ(heads_frames, 1u);
  ASSERT_EQ(got.size(), 200u);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].bytes, history[100 + i].bytes);
}

TEST(Exchange, APeerThatLeavesTooMuchWaitingIsDroppedAndForgotten) {
  Copy a, b;
  a.say("k", "v");
  a.start({id_only(b)});
  const auto history = chain(10'002, "w");
  auto raw = Raw::connect(b, a);
  ASSERT_TRUE(raw);
  // Everything but the first change, each in a frame of its own: all wait.
  std::jthread sender([&] {
    for (std::size_t i = 1; i < history.size(); ++i) {
      if (!raw->send(encode_changes(std::span(&history[i], 1)).at(0))) return;
    }
  });
  std::atomic<bool> closed{false};
  std::jthread waiter([&] {
    raw->conn.wait_closed();
    closed = true;
  });
  ASSERT_TRUE(pump(
      {&a}, [&] { return closed.load(); }, 60'000ms));
  a.ex->poll(a.doc);
  EXPECT_EQ(a.doc.waiting_changes(), 0u);
  EXPECT_EQ(a.read("k"), "v");
  // The same peer, honest now, is taken again.
  sender = {};
  waiter = {};
  raw.reset();
  b.start({a.addr()});
  b.say("later", "fine");
  ASSERT_TRUE(pump({&a, &b}, [&] { return a.read("later") == "fine"; }));
}

TEST(Exchange, TheKeyAndTicketStayAcrossRestarts) {
  Copy a;
  struct stat st {};
  ASSERT_EQ(::stat((a.dir.path / kKeyFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  a.start({});
  const std::string first = a.ex->ticket();
  std::ifstream in(a.dir.path / kTicketFile);
  std::string written;
  std::getline(in, written);
  EXPECT_EQ(written, first);
  a.ex.reset();
  EXPECT_EQ(*load_or_create_key(a.dir.path), a.key);
  a.start({});
  EXPECT_EQ(a.ex->ticket(), first);

  // A damaged key file is reported, never replaced: the wrong length, or the
  // right length with a character that is not a hex digit.
  for (const std::string& damaged :
       {std::string("not a key"), std::string(127, 'a') + "g", std::string(130, 'a')}) {
    TempDir d;
    std::ofstream(d.path / kKeyFile) << damaged << "\n";
    const auto key = load_or_create_key(d.path);
    ASSERT_FALSE(key) << damaged;
    EXPECT_EQ(key.error().code, Errc::key_file) << key.error().text();
    std::ifstream back(d.path / kKeyFile);
    std::string line;
    std::getline(back, line);
    EXPECT_EQ(line, damaged);
  }
}

// Both families keep their ports across restarts; a port that is taken
// moves, that family alone, and the new ticket is written.
TEST(Exchange, BothPortsStayAcrossRestartsAndATakenOneMoves) {
  TempDir dir;
  Settings s;
  s.data_dir = dir.path;
  s.endpoint = p2p::EndpointConfig::loopback();
  s.endpoint.bind_addrs = {"127.0.0.1:0", "[::1]:0"};
  auto first = Exchange::start(s);
  if (!first) GTEST_SKIP() << "no IPv6 loopback here: " << first.error().text();
  const std::string ticket = (*first)->ticket();
  const TicketPorts ports = ticket_ports(ticket);
  ASSERT_TRUE(ports.v4 && ports.v6);
  first->reset();
  for (int restart = 0; restart < 2; ++restart) {
    auto again = Exchange::start(s);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ((*again)->ticket(), ticket) << restart;
  }

  // Something else took the IPv6 port meanwhile.
  const int taker = ::socket(AF_INET6, SOCK_DGRAM, 0);
  ASSERT_GE(taker, 0);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  sa.sin6_port = htons(*ports.v6);
  ASSERT_EQ(::bind(taker, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  auto moved = Exchange::start(s);
  ::close(taker);
  ASSERT_TRUE(moved) << moved.error().text();
  const TicketPorts now = ticket_ports((*moved)->ticket());
  EXPECT_EQ(now.v4, ports.v4);
  ASSERT_TRUE(now.v6);
  EXPECT_NE(now.v6, ports.v6);
  std::ifstream in(dir.path / kTicketFile);
  std::string written;
  std::getline(in, written);
  EXPECT_EQ(written, (*moved)->ticket());
}

// A FIFO (or a folder) at the key's or the ticket's name is never waited on:
// in the key's place it is refused like a damaged key and left as it is; in
// the ticket's place it is replaced by the new ticket.
TEST(Exchange, NotARegularFileAtTheKeyOrTicketIsNeverWaitedOn) {
  ::alarm(60);  // an open that blocks ends the test program instead of hanging it
  for (const bool folder : {false, true}) {
    TempDir d;
    const fs::path key = d.path / kKeyFile;
    if (folder) {
      fs::create_directories(key);
    } else {
      ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0);
    }
    const auto r = load_or_create_key(d.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Errc::key_file);
    EXPECT_NE(r.error().text().find(folder ? "a folder" : "a FIFO"), std::string::npos)
        << r.error().text();
    EXPECT_EQ(fs::is_directory(key), folder);
    EXPECT_EQ(fs::is_fifo(key), !folder);
  }
  Copy a;
  ASSERT_EQ(::mkfifo((a.dir.path / kTicketFile).c_str(), 0644), 0);
  a.start({});
  ASSERT_TRUE(fs::is_regular_file(a.dir.path / kTicketFile));
  std::ifstream in(a.dir.path / kTicketFile);
  std::string written;
  std::getline(in, written);
  EXPECT_EQ(written, a.ex->ticket());
  ::alarm(0);
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Hundreds of listed copies, none of them there: one thread dials them all
// (a connection runs on a thread of its own only while it lasts), and the
// exchange still meets a copy that is there and stops at once.
TEST(Exchange, OneThreadDialsEveryListedCopy) {
  Copy a, b;
  b.start({id_only(a)});
  std::vector<p2p::EndpointAddr> peers;
  for (int i = 0; i < 800; ++i) {
    char id[65];
    std::snprintf(id, sizeof id, "%064x", i + 1);
    // Nothing answers on the discard port.
    peers.push_back(p2p::EndpointAddr{id, {p2p::IpAddr{"127.0.0.1:9"}}});
  }
  peers.push_back(b.addr());
  const std::size_t before = thread_count();
  // Dials that fail are tried again at most every 5 s, as in the program.
  a.start(peers, 5000ms);
  b.say("k", "from b");
  ASSERT_TRUE(pump(
      {&a, &b}, [&] { return a.read("k") == "from b"; }, 60s));
  // The endpoint's and router's threads, the dialler, and the one
  // connection's reader and writer.
  const std::size_t added = thread_count() - before;
  std::printf("threads added for %zu listed copies: %zu\n", peers.size(), added);
  EXPECT_LT(added, 12u);
  const auto stop_started = std::chrono::steady_clock::now();
  a.ex.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_started, 5s);
}

// ZARN_CHAT_EXCHANGE_BIND's list: addresses, white space and empty entries
// dropped.
TEST(Exchange, BindListSplitsAtCommas) {
  EXPECT_TRUE(parse_bind_list("").empty());
  EXPECT_EQ(parse_bind_list(" 127.0.0.1:0 ,, [::1]:7000,"),
            (std::vector<std::string>{"127.0.0.1:0", "[::1]:7000"}));
}

TEST(Exchange, PeerListSetsAsideWhatDoesNotParse) {
  Copy a;
  a.start({});
  const std::string t = a.ex->ticket();
  auto list = parse_peer_list(t + ", nonsense ," + t + ",");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, a.id());
  EXPECT_TRUE(parse_peer_list("").empty());
}

}  // namespace
}  // namespace zarn::docsync
