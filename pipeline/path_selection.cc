#include "pipeline/path_selection.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "logging/log.h"
#include "treehash/hash_engine.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace payload {

namespace {

#if defined(__x86_64__)

// A path's part takes one SHA-256 of a few dozen bytes, for every file of a
// tree and every entry of its manifest: done with the processor's SHA
// instructions where it has them, it costs a tenth of libcrypto's call.
bool HasShaInstructions() {
  static const bool has = [] {
    unsigned a, b, c, d;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
    // SSSE3 and SSE4.1, then SHA.
    if ((c & (1u << 9)) == 0 || (c & (1u << 19)) == 0) return false;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
    return (b & (1u << 29)) != 0;
  }();
  return has;
}

alignas(16) constexpr uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1,
    0x923f82a4, 0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3,
    0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786,
    0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147,
    0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
    0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a,
    0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208,
    0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Runs the compression of 64-byte blocks over state (a, b, c, d, e, f, g,
// h).
__attribute__((target("sha,sse4.1,ssse3"))) void CompressBlocks(
    uint32_t state[8], const uint8_t* data, size_t blocks) {
  const __m128i byte_swap =
      _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  // The instructions keep the state as (a, b, e, f) and (c, d, g, h).
  __m128i cdab = _mm_shuffle_epi32(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
  __m128i efgh = _mm_shuffle_epi32(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
  for (; blocks > 0; --blocks, data += 64) {
    const __m128i abef_before = abef;
    const __m128i cdgh_before = cdgh;
    __m128i words[4];
    for (int group = 0; group < 16; ++group) {
      __m128i& w = words[group % 4];
      if (group < 4) {
        w = _mm_shuffle_epi8(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(data) + group),
            byte_swap);
      } else {
        // w still holds the group four back.
        const __m128i& back3 = words[(group + 1) % 4];
        const __m128i& back2 = words[(group + 2) % 4];
        const __m128i& back1 = words[(group + 3) % 4];
        const __m128i mixed = _mm_add_epi32(_mm_sha256msg1_epu32(w, back3),
                                            _mm_alignr_epi8(back1, back2, 4));
        w = _mm_sha256msg2_epu32(mixed, back1);
      }
      __m128i message = _mm_add_epi32(
          w, _mm_load_si128(reinterpret_cast<const __m128i*>(kRoundConstants) +
                            group));
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, message);
      message = _mm_shuffle_epi32(message, 0x0E);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, message);
    }
    abef = _mm_add_epi32(abef, abef_before);
    cdgh = _mm_add_epi32(cdgh, cdgh_before);
  }
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state),
                   _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4),
                   _mm_alignr_epi8(dchg, feba, 8));
}

// The first 8 bytes of the SHA-256 digest of path, read as a big-endian
// number.
uint64_t DigestPrefix(std::string_view path) {
  uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  const auto* bytes = reinterpret_cast<const uint8_t*>(path.data());
  const size_t whole = path.size() / 64;
  CompressBlocks(state, bytes, whole);
  // The rest, a 0x80 byte, zeros and the length in bits, big-endian: one
  // block or two.
  uint8_t tail[128] = {};
  const size_t rest = path.size() % 64;
  if (rest > 0) std::memcpy(tail, bytes + whole * 64, rest);
  tail[rest] = 0x80;
  const size_t tail_size = rest < 56 ? 64 : 128;
  const uint64_t bits = uint64_t{path.size()} * 8;
  for (size_t i = 0; i < 8; ++i) {
    tail[tail_size - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
  }
  CompressBlocks(state, tail, tail_size / 64);
  return uint64_t{state[0]} << 32 | state[1];
}

#endif

}  // namespace

uint32_t SubsetPartOf(std::string_view path, uint32_t parts, SecureHash* hash) {
  uint8_t digest[SecureHash::kDigestSize];
  hash->AddBytes(path.data(), path.size());
  hash->FinishInto(digest);
  uint64_t value = 0;
  for (size_t i = 0; i < 8; ++i) value = value << 8 | digest[i];
  return static_cast<uint32_t>(value % parts) + 1;
}

SubsetCursor::SubsetCursor(const Subset& subset) : subset_(subset) {
  if (subset_.whole()) return;
  Result<std::unique_ptr<SecureHash>> hash = SecureHash::Create();
  CHECK(hash.ok()) << "no SHA-256 to tell the parts apart: "
                   << hash.error().message;
  hash_ = std::move(*hash);
}

bool SubsetCursor::Holds(std::string_view path) {
  if (subset_.whole()) return true;
#if defined(__x86_64__)
  if (HasShaInstructions()) {
    return static_cast<uint32_t>(DigestPrefix(path) % subset_.parts) + 1 ==
           subset_.part;
  }
#endif
  return SubsetPartOf(path, subset_.parts, hash_.get()) == subset_.part;
}

std::vector<uint8_t> SubsetMembers(
    const Subset& subset, size_t count, unsigned workers,
    const std::function<std::string_view(size_t)>& path) {
  std::vector<uint8_t> members(count, 1);
  if (subset.whole()) return members;
  // Each run has a hash of its own.
  ParallelForRuns(count, 4096, workers, [&](size_t begin, size_t end) {
    SubsetCursor in_part(subset);
    for (size_t k = begin; k < end; ++k) {
      members[k] = in_part.Holds(path(k)) ? 1 : 0;
    }
  });
  return members;
}

PathSelection::PathSelection(std::vector<FsPath> paths)
    : paths_(std::move(paths)), selects_all_(paths_.empty()) {
  for (uint32_t i = 0; i < paths_.size(); ++i) {
    const std::string& top = paths_[i].bytes();
    if (top == ".") {
      selects_all_ = true;
      whole_.push_back(i);
      continue;
    }
    order_.push_back(i);
    // top alone is [top, top + "\0"); what begins with top + "/" is
    // [top + "/", top + "0"), "0" following "/". Between the two lie
    // names such as top + "-x" and top + ".x", which top does not select.
    bounds_.push_back({{top, top + '\0'}, i});
    bounds_.push_back({{top + '/', top + '0'}, i});
  }
  std::sort(order_.begin(), order_.end(), [&](uint32_t a, uint32_t b) {
    return paths_[a].bytes() < paths_[b].bytes();
  });
  std::sort(bounds_.begin(), bounds_.end(), [](const Bound& a, const Bound& b) {
    return a.stretch.begin < b.stretch.begin;
  });
  for (const Bound& bound : bounds_) {
    if (!stretches_.empty() && bound.stretch.begin <= stretches_.back().end) {
      stretches_.back().end =
          std::max(stretches_.back().end, bound.stretch.end);
    } else {
      stretches_.push_back(bound.stretch);
    }
  }
}

size_t PathSelection::FirstNotBefore(std::string_view bound) const {
  return static_cast<size_t>(std::partition_point(order_.begin(), order_.end(),
                                                  [&](uint32_t i) {
                                                    return paths_[i].bytes() <
                                                           bound;
                                                  }) -
                             order_.begin());
}

std::array<std::pair<size_t, size_t>, 2> PathSelection::AtOrBelow(
    std::string_view path) const {
  const std::string top(path);
  // As for the bounds: top itself, and what begins with top + "/".
  return {{{FirstNotBefore(top), FirstNotBefore(top + '\0')},
           {FirstNotBefore(top + '/'), FirstNotBefore(top + '0')}}};
}

bool PathSelection::HasAtOrBelow(std::string_view path) const {
  if (path == ".") return !paths_.empty();
  for (const auto& [begin, end] : AtOrBelow(path)) {
    if (begin < end) return true;
  }
  return false;
}

bool PathSelection::Cursor::Selects(std::string_view path) {
  if (selection_.selects_all_) return true;
  const std::vector<Stretch>& stretches = selection_.stretches_;
  // Every stretch before next_ ended at or before the last path asked.
  if (next_ > 0 && path < stretches[next_ - 1].end) {
    next_ = static_cast<size_t>(
        std::partition_point(
            stretches.begin(), stretches.end(),
            [&](const Stretch& stretch) { return stretch.end <= path; }) -
        stretches.begin());
  }
  while (next_ < stretches.size() && stretches[next_].end <= path) ++next_;
  return next_ < stretches.size() && stretches[next_].begin <= path;
}

PathSelection::Finder::Finder(const PathSelection& selection)
    : selection_(selection), met_(selection.paths_.size(), false) {}

void PathSelection::Finder::Meet(uint32_t index) {
  if (met_[index]) return;
  met_[index] = true;
  ++met_count_;
}

void PathSelection::Finder::See(std::string_view path) {
  for (const uint32_t index : selection_.whole_) Meet(index);
  const std::vector<Bound>& bounds = selection_.bounds_;
  // A stretch is met when the first path shown at or after its begin lies
  // before its end.
  for (; next_ < bounds.size() && bounds[next_].stretch.begin <= path;
       ++next_) {
    if (path < bounds[next_].stretch.end) Meet(bounds[next_].index);
  }
}

void PathSelection::Finder::SeeAbove(std::string_view path) {
  if (path == ".") {
    for (uint32_t i = 0; i < met_.size(); ++i) Meet(i);
    return;
  }
  for (const auto& [begin, end] : selection_.AtOrBelow(path)) {
    for (size_t k = begin; k < end; ++k) Meet(selection_.order_[k]);
  }
}

std::vector<FsPath> PathSelection::Finder::Unmet() const {
  std::vector<FsPath> unmet;
  for (size_t i = 0; i < met_.size(); ++i) {
    if (!met_[i]) unmet.push_back(selection_.paths_[i]);
  }
  return unmet;
}

}  // namespace payload
