// Attachment bytes between two exchanges in this process, each with a blob
// store of its own: a blob a document names travels in chunks and is stored
// only when it hashes to its id; one no message names is refused; a blob no
// connected copy has is missing until a copy that has it connects; a copy
// that answers with other bytes is disconnected.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "base/sha256.hpp"
#include "docsync/blob_wire.hpp"
#include "docsync/exchange.hpp"

namespace zarn::docsync {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using zdoc::blobstore::BlobState;

// A copy of the document with its exchange and its own blob store.
struct BlobCopy {
  fs::path dir;
  crdt::Document doc;
  std::array<std::uint8_t, 64> key{};
  std::shared_ptr<zdoc::FsBlobStore> store;
  std::set<std::string> named;  // what a message of this copy's document names
  std::unique_ptr<Exchange> ex;
  std::shared_ptr<zdoc::blobstore::BlobSource> source;

  explicit BlobCopy(const std::string& name) {
    static int n = 0;
    dir = fs::temp_directory_path() /
          ("docsync-blobs-" + std::to_string(::getpid()) + "-" + name + std::to_string(n++));
    fs::remove_all(dir);
    key = *load_or_create_key(dir);
    store = std::make_shared<zdoc::FsBlobStore>(dir / "blobs", 32u << 20, 0, 8192, 0, 0, 0);
  }
  ~BlobCopy() {
    ex.reset();
    fs::remove_all(dir);
  }
  std::string id() const { return key_id(key); }
  p2p::EndpointAddr addr() const { return *p2p::parse_ticket(ex->ticket()); }
  void start(std::vector<p2p::EndpointAddr> peers) {
    Settings s;
    s.data_dir = dir;
    s.peers = std::move(peers);
    s.endpoint = p2p::EndpointConfig::loopback();
    s.first_retry = 50ms;
    s.max_retry = 200ms;
    s.user = "u_" + dir.filename().string();
    s.blobs = store;
    s.blob_named = [this](const crdt::Document&, std::string_view blob) {
      return named.contains(std::string(blob));
    };
    auto r = Exchange::start(std::move(s));
    ASSERT_TRUE(r) << r.error().text();
    ex = std::move(*r);
    source = ex->blob_source();
  }
  std::string share(const std::vector<std::uint8_t>& bytes) {
    auto id = store->put(bytes);
    EXPECT_TRUE(id);
    named.insert(*id);
    return *id;
  }
};

p2p::EndpointAddr id_only(const BlobCopy& c) {
  return p2p::EndpointAddr{c.id(), {}};
}

template <class F>
bool pump(std::initializer_list<BlobCopy*> copies, F done,
          std::chrono::milliseconds limit = 20'000ms) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    for (BlobCopy* c : copies) {
      if (c->ex) c->ex->poll(c->doc);
    }
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> out(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return out;
}

void connect(BlobCopy& a, BlobCopy& b) {
  a.start({id_only(b)});
  b.start({a.addr()});
  ASSERT_TRUE(pump({&a, &b}, [&] { return a.ex->connected() == 1 && b.ex->connected() == 1; }));
}

TEST(BlobWire, FramesRoundTripAndEveryBadLengthIsRefused) {
  RawBlobId id{};
  id[0] = 0xab;
  id[31] = 0x01;
  EXPECT_EQ(blob_raw(blob_hex(id)), id);
  EXPECT_FALSE(blob_raw(std::string(63, 'a') + "g"));

  const auto body = [](std::vector<std::uint8_t> frame) {
    return std::vector<std::uint8_t>(frame.begin() + kFrameHeader, frame.end());
  };
  auto want = decode_side(FrameKind::blob_want, body(encode_blob_want({id, 1u << 20, 77})));
  ASSERT_TRUE(want);
  EXPECT_EQ(std::get<BlobWant>(*want).offset, 1u << 20);
  EXPECT_EQ(std::get<BlobWant>(*want).length, 77u);
  const std::vector<std::uint8_t> three{1, 2, 3};
  // A decoded chunk's bytes are a view of the frame's body: keep it alive.
  const auto data_body = body(encode_blob_data(id, 5, 8, three));
  auto data = decode_side(FrameKind::blob_data, data_body);
  ASSERT_TRUE(data);
  EXPECT_EQ(std::vector<std::uint8_t>(std::get<BlobData>(*data).bytes.begin(),
                                      std::get<BlobData>(*data).bytes.end()),
            three);
  EXPECT_EQ(std::get<UserMsg>(*decode_side(FrameKind::user, body(encode_user("u_x")))).user, "u_x");

  struct Case {
    const char* what;
    FrameKind kind;
    std::vector<std::uint8_t> body;
  };
  auto short_want = body(encode_blob_want({id, 0, 1}));
  short_want.pop_back();
  const Case cases[] = {
      {"request of no bytes", FrameKind::blob_want, body(encode_blob_want({id, 0, 0}))},
      {"request over a chunk", FrameKind::blob_want,
       body(encode_blob_want({id, 0, kBlobChunk + 1}))},
      {"request cut short", FrameKind::blob_want, short_want},
      {"bytes beyond the size", FrameKind::blob_data, body(encode_blob_data(id, 6, 8, three))},
      {"offset beyond the size", FrameKind::blob_data, body(encode_blob_data(id, 9, 8, {}))},
      {"data without its header", FrameKind::blob_data, std::vector<std::uint8_t>(47)},
      {"refusal of a partial id", FrameKind::blob_none, std::vector<std::uint8_t>(31)},
      {"empty user", FrameKind::user, {}},
      {"user too long", FrameKind::user, std::vector<std::uint8_t>(kMaxUserBytes + 1, 'u')},
      {"a document frame", FrameKind::heads, {}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(decode_side(c.kind, c.body)) << c.what;
  }
  // And the document's decoder takes none of these kinds.
  EXPECT_FALSE(decode_body(FrameKind::user, body(encode_user("u_x"))));
}

TEST(BlobExchange, ANamedBlobTravelsInChunksAndEachCopyTellsItsUser) {
  BlobCopy a("a"), b("b");
  connect(a, b);
  const std::vector<std::string> a_user{"u_" + a.dir.filename().string()};
  const std::vector<std::string> b_user{"u_" + b.dir.filename().string()};
  EXPECT_TRUE(pump({&a, &b}, [&] {
    return a.ex->reachable_users() == b_user && b.ex->reachable_users() == a_user;
  }));

  // Sizes around the chunk edges, and the empty blob.
  const std::size_t sizes[] = {0, 1, kBlobChunk, kBlobChunk * 3 + 17, 5u << 20};
  unsigned seed = 1;
  for (std::size_t size : sizes) {
    const auto bytes = pattern(size, seed++);
    const std::string id = a.share(bytes);
    EXPECT_EQ(b.source->want(id), BlobState::pending) << size;
    ASSERT_TRUE(pump({&a, &b}, [&] { return b.store->state(id) == BlobState::present; })) << size;
    EXPECT_EQ(b.store->get(id), bytes) << size;
    EXPECT_EQ(b.source->want(id), BlobState::present);
  }
  EXPECT_EQ(b.source->arrivals(), std::size(sizes));
  // Asking the other way round for a blob only b holds now works too.
  const std::string back = b.share(pattern(1000, 99));
  EXPECT_EQ(a.source->want(back), BlobState::pending);
  ASSERT_TRUE(pump({&a, &b}, [&] { return a.store->state(back) == BlobState::present; }));
}

TEST(BlobExchange, ABlobNoMessageNamesIsRefusedAndNothingIsStored) {
  BlobCopy a("a"), b("b");
  connect(a, b);
  const auto secret = pattern(4000, 7);
  const std::string id = *a.store->put(secret);  // stored, never shared
  EXPECT_EQ(b.source->want(id), BlobState::pending);
  ASSERT_TRUE(pump({&a, &b}, [&] { return b.source->want(id) == BlobState::unavailable; }));
  EXPECT_FALSE(b.store->has(id));
  // Texts that are not blob ids are never asked for.
  for (const char* bad : {"", "../../etc/passwd", "zz", "0123"}) {
    EXPECT_EQ(b.source->want(bad), BlobState::unavailable) << bad;
  }
}

TEST(BlobExchange, AMissingBlobIsAskedForAgainWhenACopyConnects) {
  BlobCopy a("a"), b("b");
  const std::string id = a.share(pattern(700'000, 3));
  // b alone: nobody to ask.
  b.start({id_only(a)});
  EXPECT_EQ(b.source->want(id), BlobState::unavailable);
  EXPECT_EQ(b.source->want(id), BlobState::unavailable);
  // a comes, and b asks it without being asked again.
  a.start({b.addr()});
  ASSERT_TRUE(pump({&a, &b}, [&] { return b.store->state(id) == BlobState::present; }));
}

TEST(BlobExchange, ACopyAnsweringWithOtherBytesIsDisconnectedAndNothingIsStored) {
  BlobCopy b("b");
  // The liar: a listed copy that answers every request with bytes of the
  // right size that are not the blob.
  p2p::EndpointConfig cfg = p2p::EndpointConfig::loopback();
  auto liar_key = *load_or_create_key(b.dir / "liar");
  cfg.secret_key = liar_key;
  auto ep = p2p::Endpoint::bind(cfg);
  ASSERT_TRUE(ep);
  b.start({p2p::EndpointAddr{key_id(liar_key), {}}});
  const auto real = pattern(1000, 5);
  const std::string id = zdoc::blobstore::blob_id_of(real);

  auto conn = ep->connect(b.addr(), kAlpn).wait();
  ASSERT_TRUE(conn);
  auto out = conn->open_uni();
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->write_all(kHello));
  std::atomic<bool> asked{false}, closed{false};
  std::jthread liar([&, c = *conn]() mutable {
    auto in = c.accept_uni();
    if (!in) return;
    std::array<std::uint8_t, 4> hello{};
    if (!in->read_exact(hello)) return;
    for (;;) {
      std::array<std::uint8_t, kFrameHeader> header{};
      if (!in->read_exact(header)) break;
      auto h = read_header(header);
      if (!h) break;
      std::vector<std::uint8_t> body(h->second);
      if (!in->read_exact(body)) break;
      if (h->first != FrameKind::blob_want) continue;
      auto w = std::get<BlobWant>(*decode_side(h->first, body));
      asked = true;
      auto wrong = real;
      wrong[500] ^= 0xff;
      if (!out->write_all(encode_blob_data(w.id, 0, wrong.size(), wrong))) break;
    }
    c.wait_closed();
    closed = true;
  });
  ASSERT_TRUE(pump({&b}, [&] { return b.ex->connected() == 1; }));
  EXPECT_EQ(b.source->want(id), BlobState::pending);
  ASSERT_TRUE(pump({&b}, [&] { return closed.load(); }));
  EXPECT_TRUE(asked.load());
  EXPECT_FALSE(b.store->has(id));
  ASSERT_TRUE(pump({&b}, [&] { return b.source->want(id) == BlobState::unavailable; }));
  conn->close();
}

}  // namespace
}  // namespace zarn::docsync
