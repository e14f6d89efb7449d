#include <utility>

#include "launcher/manifest/manifest.h"

namespace lum {

SharedSources::SharedSources(FileSources sources) : node_(new Node{std::move(sources)}) {}

SharedSources::SharedSources(const SharedSources& other) noexcept : node_(other.node_) {
  if (node_ != nullptr) node_->Holders.fetch_add(1, std::memory_order_relaxed);
}

void SharedSources::reset() noexcept {
  // The last holder deletes it; acquire-release so that it sees every holder's reads done.
  if (node_ != nullptr && node_->Holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete node_;
  node_ = nullptr;
}

}  // namespace lum
