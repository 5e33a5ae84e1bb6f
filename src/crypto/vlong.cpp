#include "crypto/vlong.h"

#include <cstdlib>
#include <cstring>

#include "crypto/bytes.h"
#include "crypto/status.h"

using namespace crypto;

namespace {

constexpr uint32_t WIPE_VALUE = 103;
constexpr uint32_t MONTGOMERY_MIN_EXPONENT_WORDS = 14;

void wipeWords(uint32_t* w, uint32_t count) {
    volatile uint32_t* p = w;
    while (count--) *p++ = WIPE_VALUE;
}

void normalize(vlong* v) {
    while (v->used > 0 && v->units[v->used - 1] == 0) --v->used;
}

// Makes room for `words` words and sets the value to zero. A vlong that must
// grow gets one spare word; its old words are wiped before they are freed.
int reserve(vlong* v, uint32_t words) {
    if (words > VLONG_MAX_WORDS) return ERR_BAD_LENGTH;
    v->used = 0;
    if (words <= v->allocated) {
        if (v->units) memset(v->units, 0, v->allocated * sizeof(uint32_t));
        return OK;
    }
    uint32_t count = words + 1;
    uint32_t* units = static_cast<uint32_t*>(calloc(count, sizeof(uint32_t)));
    if (!units) return ERR_MEM_ALLOC;
    if (v->units) {
        wipeWords(v->units, v->allocated);
        free(v->units);
    }
    v->units = units;
    v->allocated = count;
    return OK;
}

// A zeroed temporary of `words` words, released on every path by its holder.
int temporary(VlongPtr& t, uint32_t words) {
    int status = VLONG_allocVlong(t.out(), t.queue());
    if (status == OK) status = reserve(t.get(), words);
    return status;
}

template <class T>
int compareWords(const T* a, const T* b, size_t count) {
    while (count-- > 0) {
        if (a[count] != b[count]) return a[count] > b[count] ? 1 : -1;
    }
    return 0;
}

// Long division (Knuth, TAOCP 4.3.1, algorithm D): q[0 .. m-n] = u / v and
// r[0 .. n) = u mod v, for v[n-1] != 0 and m >= n. Either output may be none.
int divideWords(const uint32_t* u, size_t m, const uint32_t* v, size_t n, uint32_t* q, uint32_t* r, vlong** queue) {
    VlongPtr un(queue), vn(queue);
    int status = temporary(un, static_cast<uint32_t>(m + 1));
    if (status == OK) status = temporary(vn, static_cast<uint32_t>(n));
    if (status != OK) return status;
    int shift = __builtin_clz(v[n - 1]);
    uint32_t* U = un->units;
    uint32_t* V = vn->units;
    for (size_t i = n; i-- > 0;) V[i] = (v[i] << shift) | (shift && i > 0 ? v[i - 1] >> (32 - shift) : 0);
    U[m] = shift ? u[m - 1] >> (32 - shift) : 0;
    for (size_t i = m; i-- > 0;) U[i] = (u[i] << shift) | (shift && i > 0 ? u[i - 1] >> (32 - shift) : 0);

    for (size_t j = m - n + 1; j-- > 0;) {
        uint64_t numerator = (uint64_t{U[j + n]} << 32) | U[j + n - 1];
        uint64_t qhat = numerator / V[n - 1];
        uint64_t rhat = numerator % V[n - 1];
        while (qhat >> 32 || (n > 1 && qhat * V[n - 2] > ((rhat << 32) | U[j + n - 2]))) {
            --qhat;
            rhat += V[n - 1];
            if (rhat >> 32) break;
        }
        int64_t t = 0;
        uint64_t borrow = 0;
        for (size_t i = 0; i < n; ++i) {
            uint64_t p = qhat * V[i];
            t = int64_t{U[i + j]} - static_cast<int64_t>(borrow) - static_cast<int64_t>(p & 0xffffffff);
            U[i + j] = static_cast<uint32_t>(t);
            borrow = (p >> 32) - static_cast<uint64_t>(t >> 32);
        }
        t = int64_t{U[j + n]} - static_cast<int64_t>(borrow);
        U[j + n] = static_cast<uint32_t>(t);
        if (t < 0) {  // qhat was one too large: add the divisor back
            --qhat;
            uint64_t carry = 0;
            for (size_t i = 0; i < n; ++i) {
                uint64_t s = uint64_t{U[i + j]} + V[i] + carry;
                U[i + j] = static_cast<uint32_t>(s);
                carry = s >> 32;
            }
            U[j + n] += static_cast<uint32_t>(carry);
        }
        if (q) q[j] = static_cast<uint32_t>(qhat);
    }
    if (r) {
        for (size_t i = 0; i < n; ++i) r[i] = (U[i] >> shift) | (shift ? U[i + 1] << (32 - shift) : 0);
    }
    return OK;
}

// The exponentiation kernels compute in the widest limb whose double width
// the compiler offers: 64-bit limbs on a 64-bit host, 32-bit limbs on the
// switch. The vlong representation stays 32-bit words either way.
#ifdef __SIZEOF_INT128__
using Limb = uint64_t;
using Wide = unsigned __int128;
#else
using Limb = uint32_t;
using Wide = uint64_t;
#endif
constexpr int LIMB_BITS = 8 * sizeof(Limb);
constexpr size_t WORDS_PER_LIMB = sizeof(Limb) / sizeof(uint32_t);

// A zeroed array released with wiping on every path.
template <class T>
class WipedArray {
  public:
    explicit WipedArray(size_t count) : data_(static_cast<T*>(calloc(count ? count : 1, sizeof(T)))), count_(count) {}
    ~WipedArray() {
        if (!data_) return;
        wipe(data_, count_ * sizeof(T));
        free(data_);
    }
    WipedArray(const WipedArray&) = delete;
    WipedArray& operator=(const WipedArray&) = delete;
    T* get() const { return data_; }

  private:
    T* data_;
    size_t count_;
};

void toLimbs(Limb* out, size_t limbs, const uint32_t* words, size_t count) {
    for (size_t i = 0; i < limbs; ++i) {
        Limb l = 0;
        for (size_t j = 0; j < WORDS_PER_LIMB; ++j) {
            size_t w = i * WORDS_PER_LIMB + j;
            if (w < count) l |= Limb{words[w]} << (32 * j);
        }
        out[i] = l;
    }
}

void fromLimbs(uint32_t* words, size_t count, const Limb* limbs) {
    for (size_t w = 0; w < count; ++w) {
        words[w] = static_cast<uint32_t>(limbs[w / WORDS_PER_LIMB] >> (32 * (w % WORDS_PER_LIMB)));
    }
}

// a -= b over count limbs; returns the borrow.
Limb subtractLimbs(Limb* a, const Limb* b, size_t count) {
    Limb borrow = 0;
    for (size_t i = 0; i < count; ++i) {
        Limb ai = a[i], d = ai - b[i] - borrow;
        borrow = (ai < b[i]) || (ai == b[i] && borrow) ? 1 : 0;
        a[i] = d;
    }
    return borrow;
}

// r[0 .. an + bn) = a * b; r must not overlap a or b.
void multiplyLimbs(Limb* r, const Limb* a, size_t an, const Limb* b, size_t bn) {
    memset(r, 0, (an + bn) * sizeof(Limb));
    for (size_t i = 0; i < an; ++i) {
        Wide ai = a[i];
        Limb carry = 0;
        Limb* row = r + i;
        for (size_t j = 0; j < bn; ++j) {
            Wide t = ai * b[j] + row[j] + carry;
            row[j] = static_cast<Limb>(t);
            carry = static_cast<Limb>(t >> LIMB_BITS);
        }
        row[bn] = carry;
    }
}

// r[0 .. 2n) = a * a: the cross products once, doubled, plus the squares.
void squareLimbs(Limb* r, const Limb* a, size_t n) {
    memset(r, 0, 2 * n * sizeof(Limb));
    for (size_t i = 0; i + 1 < n; ++i) {
        Wide ai = a[i];
        Limb carry = 0;
        Limb* row = r + i;
        for (size_t j = i + 1; j < n; ++j) {
            Wide t = ai * a[j] + row[j] + carry;
            row[j] = static_cast<Limb>(t);
            carry = static_cast<Limb>(t >> LIMB_BITS);
        }
        row[n] = carry;
    }
    Limb top = 0;
    for (size_t i = 0; i < 2 * n; ++i) {
        Limb w = r[i];
        r[i] = (w << 1) | top;
        top = w >> (LIMB_BITS - 1);
    }
    Limb carry = 0;
    for (size_t i = 0; i < n; ++i) {
        Wide sq = Wide{a[i]} * a[i];
        Wide lo = Wide{r[2 * i]} + static_cast<Limb>(sq) + carry;
        r[2 * i] = static_cast<Limb>(lo);
        Wide hi = Wide{r[2 * i + 1]} + static_cast<Limb>(sq >> LIMB_BITS) + static_cast<Limb>(lo >> LIMB_BITS);
        r[2 * i + 1] = static_cast<Limb>(hi);
        carry = static_cast<Limb>(hi >> LIMB_BITS);
    }
}

// Barrett reduction (HAC 14.42) in radix b = 2^LIMB_BITS for a modulus of k limbs.
struct Barrett {
    const Limb* n;
    size_t k;
    const Limb* mu;  // floor(b^2k / n), k + 1 limbs
    Limb* product;   // 2k + 2 limbs of scratch
    Limb* q3;        // k + 1 limbs of scratch
    Limb* r2;        // k + 1 limbs of scratch
};

// out[0 .. k) = x mod n for x of 2k limbs below b^2k.
void barrettReduce(const Barrett& b, const Limb* x, Limb* out) {
    const size_t k = b.k;
    const Limb* q1 = x + (k - 1);
    // q3 = floor(q1 * mu / b^(k+1)); columns below k-1 are left out, which
    // can make q3 at most one too small: the final subtractions absorb it.
    Limb* p = b.product;
    memset(p, 0, (2 * k + 2) * sizeof(Limb));
    for (size_t i = 0; i <= k; ++i) {
        Wide qi = q1[i];
        Limb carry = 0;
        for (size_t j = i + 1 >= k ? 0 : k - 1 - i; j <= k; ++j) {
            Wide t = qi * b.mu[j] + p[i + j] + carry;
            p[i + j] = static_cast<Limb>(t);
            carry = static_cast<Limb>(t >> LIMB_BITS);
        }
        p[i + k + 1] = carry;
    }
    memcpy(b.q3, p + k + 1, (k + 1) * sizeof(Limb));
    // r2 = q3 * n mod b^(k+1).
    Limb* r2 = b.r2;
    memset(r2, 0, (k + 1) * sizeof(Limb));
    for (size_t i = 0; i <= k; ++i) {
        Wide qi = b.q3[i];
        Limb carry = 0;
        for (size_t j = 0; j < k && i + j <= k; ++j) {
            Wide t = qi * b.n[j] + r2[i + j] + carry;
            r2[i + j] = static_cast<Limb>(t);
            carry = static_cast<Limb>(t >> LIMB_BITS);
        }
        if (i == 0) r2[k] += carry;
    }
    // r = x mod b^(k+1) - r2, taken modulo b^(k+1), then at most a few n off.
    Limb* r = b.q3;
    memcpy(r, x, (k + 1) * sizeof(Limb));
    subtractLimbs(r, r2, k + 1);
    while (r[k] != 0 || compareWords(r, b.n, k) >= 0) r[k] -= subtractLimbs(r, b.n, k);
    memcpy(out, r, k * sizeof(Limb));
}

// mu = floor(b^2k / n) from its words. For n = b^(k-1) alone mu is b^(k+1), one limb
// too wide: b^(k+1) - 1 stands in, which leaves q3 at most one smaller still.
void setBarrettMu(Limb* mu, size_t k, const uint32_t* quotient, size_t count) {
    toLimbs(mu, k + 1, quotient, count);
    for (size_t w = (k + 1) * WORDS_PER_LIMB; w < count; ++w) {
        if (quotient[w] != 0) {
            for (size_t i = 0; i <= k; ++i) mu[i] = ~Limb{0};
            return;
        }
    }
}

// Right-to-left binary exponentiation with Barrett reduction; base < n, both k limbs.
void modexpBarrett(Limb* out, const Limb* base, const vlong* e, const Limb* n, const Limb* mu, size_t k, Limb* work) {
    Limb* s = work;
    Limb* wide = s + k;
    Barrett b{n, k, mu, wide + 2 * k, wide + 4 * k + 2, wide + 5 * k + 3};
    memcpy(s, base, k * sizeof(Limb));
    bool outIsOne = true;
    const int bits = VLONG_bitLength(e);
    for (int i = 0; i < bits; ++i) {
        if ((e->units[i / 32] >> (i % 32)) & 1) {
            if (outIsOne) {
                memcpy(out, s, k * sizeof(Limb));
                outIsOne = false;
            } else {
                multiplyLimbs(wide, out, k, s, k);
                barrettReduce(b, wide, out);
            }
        }
        if (i + 1 == bits) break;
        squareLimbs(wide, s, k);
        barrettReduce(b, wide, s);
    }
}
constexpr size_t BARRETT_WORK_LIMBS_PER_K = 7;  // s, wide (2k), product (2k+2), q3, r2: below 7k + 5
constexpr size_t BARRETT_WORK_EXTRA = 5;

// Montgomery multiplication (HAC 14.36): out = a * b / b^k mod n, n0 = -n^-1 mod b.
void montgomeryMultiply(Limb* out, const Limb* a, const Limb* b, const Limb* n, size_t k, Limb n0,
                        Limb* t /* k + 2 limbs */) {
    memset(t, 0, (k + 2) * sizeof(Limb));
    for (size_t i = 0; i < k; ++i) {
        Wide ai = a[i];
        Limb carry = 0;
        for (size_t j = 0; j < k; ++j) {
            Wide s = ai * b[j] + t[j] + carry;
            t[j] = static_cast<Limb>(s);
            carry = static_cast<Limb>(s >> LIMB_BITS);
        }
        Wide s = Wide{t[k]} + carry;
        t[k] = static_cast<Limb>(s);
        t[k + 1] = static_cast<Limb>(s >> LIMB_BITS);
        Wide m = static_cast<Limb>(t[0] * n0);
        carry = static_cast<Limb>((m * n[0] + t[0]) >> LIMB_BITS);
        for (size_t j = 1; j < k; ++j) {
            Wide u = m * n[j] + t[j] + carry;
            t[j - 1] = static_cast<Limb>(u);
            carry = static_cast<Limb>(u >> LIMB_BITS);
        }
        s = Wide{t[k]} + carry;
        t[k - 1] = static_cast<Limb>(s);
        t[k] = t[k + 1] + static_cast<Limb>(s >> LIMB_BITS);
    }
    if (t[k] != 0 || compareWords(t, n, k) >= 0) subtractLimbs(t, n, k);
    memcpy(out, t, k * sizeof(Limb));
}

int windowBits(int exponentBits) {
    if (exponentBits >= 672) return 6;
    if (exponentBits >= 240) return 5;
    if (exponentBits >= 80) return 4;
    if (exponentBits >= 24) return 3;
    return 1;
}

// Left-to-right sliding-window exponentiation (HAC 14.85) over Montgomery
// multiplication, for an odd modulus and base < n; r2 = b^2k mod n.
int modexpMontgomery(Limb* out, const Limb* base, const vlong* e, const Limb* n, const Limb* r2, size_t k) {
    const int bits = VLONG_bitLength(e);
    const int w = windowBits(bits);
    const size_t powers = size_t{1} << (w - 1);  // g^1, g^3, ..., g^(2^w - 1)
    WipedArray<Limb> work((powers + 3) * k + 2);
    if (!work.get()) return ERR_MEM_ALLOC;
    Limb* g = work.get();
    Limb* a = g + powers * k;
    Limb* g2 = a + k;
    Limb* t = g2 + k;

    Limb n0 = 1;  // -n^-1 mod b by Newton iteration
    for (int i = 0; i < 6; ++i) n0 *= 2 - n[0] * n0;
    n0 = 0 - n0;

    montgomeryMultiply(g, base, r2, n, k, n0, t);
    montgomeryMultiply(g2, g, g, n, k, n0, t);
    for (size_t i = 1; i < powers; ++i) montgomeryMultiply(g + i * k, g + (i - 1) * k, g2, n, k, n0, t);

    auto bit = [e](int i) { return (e->units[i / 32] >> (i % 32)) & 1; };
    bool started = false;  // a holds 1 until the first window
    for (int i = bits - 1; i >= 0;) {
        if (!bit(i)) {
            montgomeryMultiply(a, a, a, n, k, n0, t);
            --i;
            continue;
        }
        int l = i - w + 1 < 0 ? 0 : i - w + 1;
        while (!bit(l)) ++l;
        uint32_t value = 0;
        for (int j = i; j >= l; --j) value = (value << 1) | bit(j);
        const Limb* gv = g + (value >> 1) * k;
        if (started) {
            for (int j = i; j >= l; --j) montgomeryMultiply(a, a, a, n, k, n0, t);
            montgomeryMultiply(a, a, gv, n, k, n0, t);
        } else {
            memcpy(a, gv, k * sizeof(Limb));
            started = true;
        }
        i = l - 1;
    }
    memset(g2, 0, k * sizeof(Limb));
    g2[0] = 1;
    montgomeryMultiply(out, a, g2, n, k, n0, t);
    return OK;
}
}  // namespace

int VLONG_allocVlong(vlong** v, vlong** queue) {
    if (!v) return ERR_NULL_POINTER;
    vlong* fresh;
    if (queue && *queue) {
        fresh = *queue;
        *queue = fresh->next;
    } else {
        fresh = static_cast<vlong*>(calloc(1, sizeof(vlong)));
        if (!fresh) return ERR_MEM_ALLOC;
    }
    fresh->used = 0;
    fresh->negative = 0;
    fresh->next = nullptr;
    *v = fresh;
    return OK;
}

int VLONG_freeVlong(vlong** v, vlong** queue) {
    if (!v || !*v) return ERR_NULL_POINTER;
    vlong* old = *v;
    *v = nullptr;
    if (queue) {
        old->next = *queue;
        *queue = old;
        return OK;
    }
    if (old->units) {
        wipeWords(old->units, old->allocated);
        free(old->units);
    }
    memset(old, 0, sizeof *old);
    free(old);
    return OK;
}

int VLONG_freeVlongQueue(vlong** queue) {
    if (!queue) return ERR_NULL_POINTER;
    while (*queue) {
        vlong* v = *queue;
        *queue = v->next;
        VLONG_freeVlong(&v, nullptr);
    }
    return OK;
}

int VLONG_vlongFromByteString(const unsigned char* bytes, int length, vlong** v, vlong** queue) {
    if (!v || (!bytes && length > 0)) return ERR_NULL_POINTER;
    if (length < 0) return ERR_BAD_LENGTH;
    while (length > 0 && *bytes == 0) ++bytes, --length;
    uint32_t words = (static_cast<uint32_t>(length) + 3) / 4;
    VlongPtr result(queue);
    int status = temporary(result, words);
    if (status != OK) return status;
    // Whole words from the end; the most significant word takes the rest.
    int end = length;
    for (uint32_t i = 0; i < words; ++i) {
        int start = end > 4 ? end - 4 : 0;
        uint32_t w = 0;
        for (int p = start; p < end; ++p) w = (w << 8) | bytes[p];
        result->units[i] = w;
        end = start;
    }
    result->used = words;
    normalize(result.get());
    *v = result.release();
    return OK;
}

int VLONG_byteStringFromVlong(const vlong* v, unsigned char* buffer, int* length) {
    if (!v || !length) return ERR_NULL_POINTER;
    int minimal = (VLONG_bitLength(v) + 7) / 8;
    if (!buffer) {
        *length = minimal;
        return OK;
    }
    if (*length < minimal) return ERR_BUFFER_TOO_SMALL;
    for (int i = 0; i < *length; ++i) {
        int index = *length - 1 - i;  // byte i counted from the least significant
        buffer[index] = i < minimal ? static_cast<unsigned char>(v->units[i / 4] >> (8 * (i % 4))) : 0;
    }
    return OK;
}

int VLONG_makeVlongFromUnsignedValue(uint32_t value, vlong** v, vlong** queue) {
    if (!v) return ERR_NULL_POINTER;
    VlongPtr result(queue);
    int status = temporary(result, 1);
    if (status != OK) return status;
    result->units[0] = value;
    result->used = value ? 1 : 0;
    *v = result.release();
    return OK;
}

int VLONG_bitLength(const vlong* v) {
    if (!v || v->used == 0) return 0;
    return static_cast<int>(32 * v->used) - __builtin_clz(v->units[v->used - 1]);
}

int VLONG_compareUnsigned(const vlong* a, const vlong* b) {
    if (a->used != b->used) return a->used > b->used ? 1 : -1;
    return compareWords(a->units, b->units, a->used);
}

int VLONG_modexp(const vlong* base, const vlong* exponent, const vlong* modulus, vlong** result, vlong** queue) {
    if (!base || !exponent || !modulus || !result) return ERR_NULL_POINTER;
    if (modulus->used == 0) return ERR_DIVIDE_BY_ZERO;
    const size_t words = modulus->used;
    const size_t k = (words + WORDS_PER_LIMB - 1) / WORDS_PER_LIMB;
    const size_t paddedWords = k * WORDS_PER_LIMB;
    VlongPtr out(queue);
    int status = temporary(out, static_cast<uint32_t>(paddedWords));
    if (status != OK) return status;

    // b^2k over the modulus gives both Barrett's mu (quotient) and
    // Montgomery's R^2 mod n (remainder), b being the limb radix.
    const bool montgomery = (modulus->units[0] & 1) && exponent->used >= MONTGOMERY_MIN_EXPONENT_WORDS;
    const size_t powerWords = 2 * paddedWords + 1;
    WipedArray<uint32_t> power(powerWords), quotient(powerWords), remainder(words), reduced(words);
    WipedArray<Limb> n(k), m(k), mu(k + 1), r2(k), limbsOut(k),
        work(montgomery ? 1 : BARRETT_WORK_LIMBS_PER_K * k + BARRETT_WORK_EXTRA);
    if (!power.get() || !quotient.get() || !remainder.get() || !reduced.get() || !n.get() || !m.get() || !mu.get() ||
        !r2.get() || !limbsOut.get() || !work.get()) {
        return ERR_MEM_ALLOC;
    }
    toLimbs(n.get(), k, modulus->units, words);

    const uint32_t* mWords = base->units;
    size_t mCount = base->used;
    if (VLONG_compareUnsigned(base, modulus) >= 0) {
        status = divideWords(base->units, base->used, modulus->units, words, nullptr, reduced.get(), queue);
        if (status != OK) return status;
        mWords = reduced.get();
        mCount = words;
    }
    toLimbs(m.get(), k, mWords, mCount);
    bool baseIsZero = true;
    for (size_t i = 0; i < k; ++i) baseIsZero = baseIsZero && m.get()[i] == 0;

    if (exponent->used == 0) {
        out->units[0] = 1;  // 1 mod n, which is 0 only for n = 1
        if (words == 1 && modulus->units[0] == 1) out->units[0] = 0;
    } else if (!baseIsZero) {
        power.get()[powerWords - 1] = 1;
        status = divideWords(power.get(), powerWords, modulus->units, words, quotient.get(), remainder.get(), queue);
        if (status != OK) return status;
        if (montgomery) {
            toLimbs(r2.get(), k, remainder.get(), words);
            status = modexpMontgomery(limbsOut.get(), m.get(), exponent, n.get(), r2.get(), k);
        } else {
            setBarrettMu(mu.get(), k, quotient.get(), powerWords - words + 1);
            modexpBarrett(limbsOut.get(), m.get(), exponent, n.get(), mu.get(), k, work.get());
        }
        if (status != OK) return status;
        fromLimbs(out->units, paddedWords, limbsOut.get());
    }
    out->used = static_cast<uint32_t>(words);
    normalize(out.get());
    *result = out.release();
    return OK;
}
