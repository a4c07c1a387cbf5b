#pragma once
// Page images held as the Windows route holds them between rendering and output, for tests
// that hand its outputs pages of their own.
#include <cstdint>
#include <vector>

#include "imaging/image.h"
#include "imaging/page_store.h"

namespace testsupport {

// `pages` stored in memory, none spilled; pixels below 128 become black, the rest white.
inline imaging::PageStore store_pages(const std::vector<imaging::Gray8>& pages) {
    imaging::PageStore store(static_cast<int>(pages.size()), SIZE_MAX, nullptr);
    for (int i = 0; i < store.size(); ++i) store.put(i, pages[static_cast<size_t>(i)].view());
    return store;
}

}  // namespace testsupport
