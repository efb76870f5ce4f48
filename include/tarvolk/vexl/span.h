// util::span: a non-owning view of contiguous elements through which callers pass their own buffers.
#pragma once

#include <cstddef>
#include <type_traits>
#include <vector>

namespace tarvolk::vexl::util
{

// A data pointer and an element count; the viewed storage must outlive the span.
template <typename T>
class span
{
public:
    span() = default;
    span(T *data, size_t size): data_(data), size_(size) {}

    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U (*)[], T (*)[]>>>
    span(std::vector<U> &v): data_(v.data()), size_(v.size()) {}

    template <typename U, typename = std::enable_if_t<std::is_convertible_v<const U (*)[], T (*)[]>>>
    span(const std::vector<U> &v): data_(v.data()), size_(v.size()) {}

    T *data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T *begin() const { return data_; }
    T *end() const { return data_ + size_; }
    T &operator[](size_t index) const { return data_[index]; }

private:
    T *data_ = nullptr;
    size_t size_ = 0;
};

} // namespace tarvolk::vexl::util
