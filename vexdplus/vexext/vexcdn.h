// The record of concordance counting: for one pair of observations, the sign
// of the step between them in each of up to four variables, two bits each.
// Kendall's S for a pair of variables is then a count over pairs of records.
#pragma once

#include <cstddef>

namespace vexcdn {

// Slot k (bits 2k and 2k+1) belongs to variable k of a group of four: code 0
// is a tie or a missing value, 1 an increase, 2 a decrease; 3 never occurs.
struct CdnBitField {
  unsigned char bits;
};

// Variables per group: the slots of one record.
constexpr unsigned int CDN_SLOTS = 4;
// Observations per block; a pair of blocks holds CDN_RECORDS records, record
// j * CDN_BLOCK + i for observation i of the first and j of the second block.
constexpr size_t CDN_BLOCK = 4096;
constexpr size_t CDN_RECORDS = CDN_BLOCK * CDN_BLOCK;

}  // namespace vexcdn
