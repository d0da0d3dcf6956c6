/*
 * Implements the wipe primitive and SecretString's buffer handling. Every path that drops a buffer
 * (growth in reserve, move-assignment, destruction) goes through release, which zeros the full
 * capacity before freeing it, so bytes past the current size are cleared too.
 */
#include "keyfile/secret.hpp"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace vl::keyfile {

void wipe_bytes(void* data, std::size_t size) {
    // The volatile pointer makes each zero store observable, so the loop is not dropped as a dead
    // store ahead of the free.
    volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        p[i] = 0;
    }
    // Keeps the stores ordered before any later free of the buffer.
    asm volatile("" : : "r"(data) : "memory");
}

SecretString::SecretString(std::string_view bytes) {
    append(bytes);
}

SecretString::SecretString(SecretString&& o) noexcept
    : m_data(std::exchange(o.m_data, nullptr)), m_size(std::exchange(o.m_size, 0)),
      m_capacity(std::exchange(o.m_capacity, 0)) {}

SecretString& SecretString::operator=(SecretString&& o) noexcept {
    if (this != &o) {
        // The target's own secret is wiped and freed before it takes over the other buffer; the
        // source is left empty and without a buffer.
        release();
        m_data = std::exchange(o.m_data, nullptr);
        m_size = std::exchange(o.m_size, 0);
        m_capacity = std::exchange(o.m_capacity, 0);
    }
    return *this;
}

SecretString::~SecretString() {
    release();
}

void SecretString::release() {
    if (m_data != nullptr) {
        wipe_bytes(m_data, m_capacity);
        ::operator delete(m_data);
    }
    m_data = nullptr;
    m_size = 0;
    m_capacity = 0;
}

void SecretString::reserve(std::size_t capacity) {
    if (capacity <= m_capacity) {
        return;
    }
    // The new buffer is filled before the old one is released, because release wipes the old bytes
    // and resets m_size, which is saved first.
    char* fresh = static_cast<char*>(::operator new(capacity));
    if (m_size > 0) {
        std::memcpy(fresh, m_data, m_size);
    }
    std::size_t size = m_size;
    release();
    m_data = fresh;
    m_size = size;
    m_capacity = capacity;
}

void SecretString::push_back(char c) {
    if (m_size == m_capacity) {
        // A small or empty buffer jumps to 32 bytes, a larger one doubles: capacities run 0, 32,
        // 64, 128.
        reserve(m_capacity < 16 ? 32 : m_capacity * 2);
    }
    m_data[m_size++] = c;
}

void SecretString::append(std::string_view bytes) {
    if (bytes.empty()) {
        return;
    }
    if (m_size + bytes.size() > m_capacity) {
        std::size_t want = m_capacity < 16 ? 32 : m_capacity * 2;
        // Takes the larger of the growth step and the exact need. Appending 100 bytes to an empty
        // string reserves 100, not 32.
        reserve(want < m_size + bytes.size() ? m_size + bytes.size() : want);
    }
    std::memcpy(m_data + m_size, bytes.data(), bytes.size());
    m_size += bytes.size();
}

void SecretString::truncate(std::size_t size) {
    if (size >= m_size) {
        return;
    }
    wipe_bytes(m_data + size, m_size - size);
    m_size = size;
}

void SecretString::wipe() {
    if (m_data != nullptr) {
        wipe_bytes(m_data, m_capacity);
    }
    m_size = 0;
}

bool SecretString::equals(const SecretString& other) const {
    if (m_size != other.m_size) {
        return false;
    }
    unsigned char diff = 0;
    for (std::size_t i = 0; i < m_size; ++i) {
        diff |= static_cast<unsigned char>(m_data[i] ^ other.m_data[i]);
    }
    return diff == 0;
}

} // namespace vl::keyfile
