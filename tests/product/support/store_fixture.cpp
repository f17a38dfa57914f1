/*
 * Closes the current store before reopening its file, and supplies the fixture's clock unless the
 * options bring one.
 */
#include "product/support/store_fixture.h"

namespace kwo::product::testing {

void StoreFixture::OpenStore(store::StoreOptions opts) {
  store_.reset();
  if (opts.clock == nullptr) opts.clock = &clock_;
  auto opened = store::Store::Open(path(), opts);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  store_ = std::move(*opened);
}

}  // namespace kwo::product::testing
