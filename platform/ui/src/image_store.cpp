/*
 * Loads and decodes images on a worker thread and caches them by URL. get adds an entry, counts it
 * in pending_ and sends the URL on a bounded request channel, or appends it to backlog_ when that
 * channel is full. The worker loads each URL, decodes the bytes and sends a Result back. Every
 * public query first runs poll, which applies finished results to entries_ and retries the
 * backlog, so the worker never touches entries_ or pending_. The destructor sets the shared stop
 * flag and releases both channel ends before it joins the worker.
 */
#include "ui/image_store.hpp"

#include "base/log.hpp"

namespace zarn_ui {
namespace {

class FnLoader : public ImageLoader {
 public:
  explicit FnLoader(std::function<std::optional<std::vector<std::uint8_t>>(std::string_view)> fn)
      : fn_(std::move(fn)) {}
  std::optional<std::vector<std::uint8_t>> load(std::string_view url) override {
    // An empty function yields no bytes, which the worker reports as a load failure.
    return fn_ ? fn_(url) : std::nullopt;
  }

 private:
  std::function<std::optional<std::vector<std::uint8_t>>(std::string_view)> fn_;
};

// Capacity given to both the request and the result channel.
constexpr std::size_t kQueue = 64;

}  // namespace

std::shared_ptr<ImageLoader> make_image_loader(
    std::function<std::optional<std::vector<std::uint8_t>>(std::string_view)> fn) {
  return std::make_shared<FnLoader>(std::move(fn));
}

ImageStore::ImageStore(std::shared_ptr<ImageLoader> loader)
    : loader_(std::move(loader)), stop_(std::make_shared<std::atomic<bool>>(false)) {
  auto [req_tx, req_rx] = zarn::runtime::channel<std::string>(kQueue);
  auto [res_tx, res_rx] = zarn::runtime::channel<Result>(kQueue);
  requests_ = std::move(req_tx);
  results_ = std::move(res_rx);
  worker_ = std::thread(
      [loader = loader_, stop = stop_, rx = std::move(req_rx), tx = std::move(res_tx)]() mutable {
        // The loop ends when recv yields nothing; the stop check skips any URLs still queued once
        // the store is being destroyed.
        while (auto url = rx.recv()) {
          if (stop->load()) break;
          Result r;
          r.url = std::move(*url);
          std::optional<std::vector<std::uint8_t>> bytes;
          if (loader) bytes = loader->load(r.url);
          if (!bytes) {
            r.error = "the image could not be loaded";
          } else if (auto img = decode_image(*bytes)) {
            r.image = std::move(*img);
          } else {
            r.error = img.error().text();
          }
          // A stop or a failed send ends the worker instead of producing results nobody reads.
          if (stop->load() || !tx.send(std::move(r))) break;
        }
      });
}

// The order matters: stop first so the worker skips further work, then release both channel ends
// so no recv or send stays blocked, then join.
ImageStore::~ImageStore() {
  stop_->store(true);
  requests_ = {};    // the worker's recv ends once the queue drains
  results_.close();  // a worker blocked on a full result queue gives up
  if (worker_.joinable()) worker_.join();
}

// A result always takes one off pending_, even when its entry was forgotten, so is_idle can reach
// true; the guard keeps the count from going below zero.
void ImageStore::apply(Result r) const {
  if (pending_ > 0) --pending_;
  auto it = entries_.find(r.url);
  if (it == entries_.end()) return;  // forgotten meanwhile
  if (r.image) {
    it->second.state = ImageLoadState::ready;
    it->second.image = std::move(r.image);
  } else if (it->second.retry) {
    entries_.erase(it);  // started before its bytes came: the next get loads again
  } else {
    it->second.state = ImageLoadState::failed;
    it->second.error = std::move(r.error);
    zarn::log::debug("image " + r.url + ": " + it->second.error);
  }
}

// Sends backlog URLs oldest first; at the first refusal the URL is taken back out of the error and
// put back at the front, so order is kept.
void ImageStore::flush_backlog() const {
  while (!backlog_.empty()) {
    auto sent = requests_.try_send(std::move(backlog_.front()));
    if (!sent) {
      backlog_.front() = std::move(sent.error().item);
      return;
    }
    backlog_.erase(backlog_.begin());
  }
}

void ImageStore::poll() const {
  while (true) {
    auto r = results_.try_recv();
    if (!r) break;
    apply(std::move(*r));
  }
  flush_backlog();
}

// Returns the cached image, which stays null until a load succeeds, or registers a new URL and
// returns null. While backlog_ holds anything, new URLs join it rather than the channel, so the
// worker sees requests in the order get received them.
std::shared_ptr<const Image> ImageStore::get(std::string_view url) {
  poll();
  auto it = entries_.find(url);
  if (it != entries_.end()) return it->second.image;
  entries_.emplace(std::string(url), Entry{});
  ++pending_;
  if (backlog_.empty()) {
    auto sent = requests_.try_send(std::string(url));
    if (!sent) backlog_.push_back(std::move(sent.error().item));
  } else {
    backlog_.emplace_back(url);
  }
  return nullptr;
}

ImageLoadState ImageStore::state(std::string_view url) const {
  poll();
  auto it = entries_.find(url);
  return it == entries_.end() ? ImageLoadState::absent : it->second.state;
}

std::optional<std::string> ImageStore::error(std::string_view url) const {
  poll();
  auto it = entries_.find(url);
  if (it == entries_.end() || it->second.state != ImageLoadState::failed) return std::nullopt;
  return it->second.error;
}

bool ImageStore::is_idle() const {
  poll();
  return pending_ == 0;
}

// Waits until pending_ reaches zero or the deadline passes, and returns whether everything
// settled. Each round flushes the backlog first, because only URLs the worker has received can
// produce results.
bool ImageStore::block_until_idle(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  poll();
  while (pending_ > 0) {
    flush_backlog();
    auto r = results_.recv_until(deadline);
    if (!r) return pending_ == 0;
    apply(std::move(*r));
  }
  return true;
}

void ImageStore::forget(std::string_view url) {
  poll();
  auto it = entries_.find(url);
  if (it == entries_.end()) return;
  // A load still on its way is counted until its result arrives and is
  // dropped; only settled entries go at once.
  entries_.erase(it);
}

// Failed entries are dropped so the next get loads them again; entries still loading are marked
// retry, so apply drops them instead of storing a failure.
void ImageStore::forget_failed() {
  poll();
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.state == ImageLoadState::loading) it->second.retry = true;
    it = it->second.state == ImageLoadState::failed ? entries_.erase(it) : std::next(it);
  }
}

}  // namespace zarn_ui
