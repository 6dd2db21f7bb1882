// diskutil verbs that erase a whole disk and lay out, add, split and merge
// partitions, and the partition triplet rule they share.
#pragma once

#include "policy/arguments.h"

namespace ulmik::verbs {

using policy::Arguments;

bool isAllowedEraseDisk(Arguments arguments);
bool isAllowedPartitionDisk(Arguments arguments);
bool isAllowedAddPartition(Arguments arguments);
bool isAllowedSplitPartition(Arguments arguments);
bool isAllowedMergePartitions(Arguments arguments);

// A run of (format, name, size) triplets and nothing else; empty is allowed.
bool isPartitionTripletList(Arguments triplets);

}  // namespace ulmik::verbs
