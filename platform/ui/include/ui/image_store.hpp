#pragma once

// Asynchronous image loading: `get` asks for a picture by its address and
// answers at once; a worker thread loads the bytes through the loader and
// decodes them (PNG, JPEG). Results come back to the UI thread through a
// bounded queue and are taken on the next call.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/channel.hpp"
#include "ui/image.hpp"

namespace zarn_ui {

// Turns an image address into encoded bytes; called on the worker thread.
class ImageLoader {
 public:
  virtual ~ImageLoader() = default;
  virtual std::optional<std::vector<std::uint8_t>> load(std::string_view url) = 0;
};

// A loader made of a function.
std::shared_ptr<ImageLoader> make_image_loader(
    std::function<std::optional<std::vector<std::uint8_t>>(std::string_view)> fn);

enum class ImageLoadState : std::uint8_t { absent, loading, ready, failed };

class ImageStore {
 public:
  explicit ImageStore(std::shared_ptr<ImageLoader> loader);
  ~ImageStore();
  ImageStore(const ImageStore&) = delete;
  ImageStore& operator=(const ImageStore&) = delete;

  // The decoded picture, or null while it loads (the first call starts the
  // load) or when it failed.
  std::shared_ptr<const Image> get(std::string_view url);
  ImageLoadState state(std::string_view url) const;
  // Why a load failed.
  std::optional<std::string> error(std::string_view url) const;
  // No load is pending.
  bool is_idle() const;
  // Waits until no load is pending or the limit passed; answers whether idle.
  bool block_until_idle(std::chrono::milliseconds limit);
  // Drops what is known about `url` (a later get loads it again).
  void forget(std::string_view url);
  // Drops every failed load, so that pictures whose bytes were missing are
  // loaded again (their bytes may have arrived since); a load under way that
  // then fails is dropped too.
  void forget_failed();

 private:
  struct Entry {
    ImageLoadState state = ImageLoadState::loading;
    std::shared_ptr<const Image> image;
    std::string error;
    bool retry = false;  // forget_failed came while it loaded
  };
  struct Result {
    std::string url;
    std::shared_ptr<const Image> image;
    std::string error;
  };
  void poll() const;
  void flush_backlog() const;
  void apply(Result r) const;

  std::shared_ptr<ImageLoader> loader_;
  mutable std::map<std::string, Entry, std::less<>> entries_;
  mutable std::vector<std::string> backlog_;  // requests the full queue refused
  mutable std::size_t pending_ = 0;
  mutable zarn::runtime::Sender<std::string> requests_;
  mutable zarn::runtime::Receiver<Result> results_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread worker_;
};

}  // namespace zarn_ui
