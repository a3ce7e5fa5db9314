// sp<T>: a strong reference to a RefBase object.
#pragma once

#include <cstddef>
#include <utility>

namespace android {

// Keeps a RefBase object alive by pairing each incStrong with one decStrong. Construction or
// assignment from a non-null pointer or another sp adds a count, a move hands the count over
// unchanged, and the destructor or clear gives it back. Assignments and clear store the new
// pointer before they release the old one, since that release may run a destructor that reaches
// this same sp.
template <typename T>
class sp {
public:
    sp() : m_ptr(nullptr) {}
    sp(std::nullptr_t) : m_ptr(nullptr) {}  // NOLINT: implicit, as in the platform
    sp(T* other) : m_ptr(other) { if (m_ptr) m_ptr->incStrong(this); }  // NOLINT
    sp(const sp<T>& other) : m_ptr(other.m_ptr) { if (m_ptr) m_ptr->incStrong(this); }
    // The count stays as it is; the source is emptied so that its destructor releases nothing.
    sp(sp<T>&& other) noexcept : m_ptr(other.m_ptr) { other.m_ptr = nullptr; }
    template <typename U>
    sp(U* other) : m_ptr(other) { if (m_ptr) m_ptr->incStrong(this); }  // NOLINT
    template <typename U>
    sp(const sp<U>& other) : m_ptr(other.get()) { if (m_ptr) m_ptr->incStrong(this); }  // NOLINT
    ~sp() { if (m_ptr) m_ptr->decStrong(this); }

    sp& operator=(const sp<T>& other) {
        T* old = m_ptr;
        // Taken before the old count is released: on self-assignment with a count of 1 it goes 1,
        // 2, 1, where the other order would reach 0 and delete the object.
        if (other.m_ptr) other.m_ptr->incStrong(this);
        m_ptr = other.m_ptr;
        if (old) old->decStrong(this);
        return *this;
    }
    sp& operator=(sp<T>&& other) noexcept {
        // Without this test a self-move would null the pointer and drop its reference.
        if (this != &other) {
            T* old = m_ptr;
            m_ptr = other.m_ptr;
            other.m_ptr = nullptr;
            if (old) old->decStrong(this);
        }
        return *this;
    }
    sp& operator=(T* other) {
        T* old = m_ptr;
        if (other) other->incStrong(this);
        m_ptr = other;
        if (old) old->decStrong(this);
        return *this;
    }
    // The static_cast also accepts a base-to-derived assignment, which the converting constructors
    // reject, so there the caller must know the object's real type.
    template <typename U>
    sp& operator=(const sp<U>& other) { return *this = static_cast<T*>(other.get()); }

    void clear() {
        T* old = m_ptr;
        m_ptr = nullptr;
        if (old) old->decStrong(this);
    }

    T& operator*() const { return *m_ptr; }
    T* operator->() const { return m_ptr; }
    T* get() const { return m_ptr; }
    explicit operator bool() const { return m_ptr != nullptr; }

private:
    T* m_ptr;
};

template <typename T, typename U>
bool operator==(const sp<T>& a, const sp<U>& b) { return a.get() == b.get(); }
template <typename T, typename U>
bool operator!=(const sp<T>& a, const sp<U>& b) { return a.get() != b.get(); }
template <typename T>
bool operator==(const sp<T>& a, std::nullptr_t) { return a.get() == nullptr; }
template <typename T>
bool operator!=(const sp<T>& a, std::nullptr_t) { return a.get() != nullptr; }
template <typename T>
bool operator==(std::nullptr_t, const sp<T>& a) { return a.get() == nullptr; }
template <typename T>
bool operator!=(std::nullptr_t, const sp<T>& a) { return a.get() != nullptr; }
template <typename T, typename U>
bool operator==(const sp<T>& a, const U* b) { return a.get() == b; }
template <typename T, typename U>
bool operator!=(const sp<T>& a, const U* b) { return a.get() != b; }

}  // namespace android
