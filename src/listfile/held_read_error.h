// A read error held back until the bytes read before it have been handed out.
#pragma once

#include <cstddef>
#include <exception>

namespace tarvolk::vexl::listfile
{

// For reads that gather their bytes in several steps: when a step fails after others produced bytes,
// the read returns those bytes and the error waits; the next read, and every one after it until
// clear(), throws it.
class HeldReadError
{
  public:
    void rethrow() const
    {
        if (error_)
            std::rethrow_exception(error_);
    }

    // Call inside a catch block: holds the exception being handled and returns delivered, or rethrows it
    // at once when the read has nothing to hand out.
    size_t hold(size_t delivered)
    {
        error_ = std::current_exception();
        if (delivered == 0)
            throw;
        return delivered;
    }

    void clear() { error_ = nullptr; }

  private:
    std::exception_ptr error_;
};

} // namespace tarvolk::vexl::listfile
