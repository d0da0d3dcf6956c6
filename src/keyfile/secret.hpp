// Secret material in memory: a byte wipe the compiler cannot remove and a
// move-only string whose whole buffer is wiped when it is discarded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vl::keyfile {

// Overwrites `size` bytes at `data` with zeros through volatile stores.
void wipe_bytes(void* data, std::size_t size);

// A byte string for passphrases. It owns its buffer, never leaves a copy
// behind when it grows, and wipes every byte of its capacity on `wipe()`,
// on move-assignment and on destruction.
class SecretString {
  public:
    SecretString() = default;
    explicit SecretString(std::string_view bytes);
    SecretString(const SecretString&) = delete;
    SecretString& operator=(const SecretString&) = delete;
    SecretString(SecretString&& o) noexcept;
    SecretString& operator=(SecretString&& o) noexcept;
    ~SecretString();

    // Makes room for `capacity` bytes, moving the content and wiping the old buffer.
    void reserve(std::size_t capacity);
    void push_back(char c);
    void append(std::string_view bytes);
    // Drops bytes from the end (wiping them); `size` must not exceed size().
    void truncate(std::size_t size);
    // Zeros the whole buffer and empties the string; the buffer stays allocated.
    void wipe();

    std::string_view view() const { return {m_data, m_size}; }
    std::span<const std::uint8_t> bytes() const {
        return {reinterpret_cast<const std::uint8_t*>(m_data), m_size};
    }
    const char* data() const { return m_data; }
    std::size_t size() const { return m_size; }
    std::size_t capacity() const { return m_capacity; }
    bool empty() const { return m_size == 0; }

    // Same length and same bytes; the comparison time depends only on the length.
    bool equals(const SecretString& other) const;

  private:
    void release();
    char* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
};

} // namespace vl::keyfile
