#pragma once

namespace vuk {

// Owns a file descriptor and closes it; moves, never copies.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : mFd(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept : mFd(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return mFd; }
    bool valid() const { return mFd >= 0; }
    int release();
    void reset(int fd = -1);

    // A close-on-exec descriptor numbered 3 or higher, so that it is never
    // taken for a standard stream a process has closed; takes over fd.
    static Descriptor aboveStandard(int fd);
    // A pipe of two such descriptors; 0 or the error number.
    static int pipe(Descriptor& readEnd, Descriptor& writeEnd);

private:
    int mFd = -1;
};

}  // namespace vuk
