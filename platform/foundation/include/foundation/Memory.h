// Returning freed memory to the system.
#pragma once

namespace foundation {

// Hands the whole pages of freed heap blocks back to the system. glibc keeps the pages of
// blocks freed below the top of its heap resident (only the top is given back), so a long
// result assembled from pieces freed as they are copied would still hold the pieces' pages;
// allocators that give large blocks back when they are freed need nothing, and there this
// does nothing.
void releaseFreedMemory() noexcept;

}  // namespace foundation
