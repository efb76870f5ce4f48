// util::span: a non-owning view of contiguous elements, a pointer and an element count.
#pragma once

#include <cstddef>

namespace tarvolk::vexl::util
{

template <typename T> class span
{
public:
    span() = default;
    span(T *data, size_t size): data_(data), size_(size) {}

    T *data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T *begin() const { return data_; }
    T *end() const { return data_ + size_; }
    T &operator[](size_t i) const { return data_[i]; }

private:
    T *data_ = nullptr;
    size_t size_ = 0;
};

} // namespace tarvolk::vexl::util
