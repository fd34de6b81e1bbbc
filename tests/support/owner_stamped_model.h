// Builder models whose generated values depend only on the item that owns them.
//
// The model builder draws its parameter values from one sequence, so leaving a keyword or a
// user out of a description changes the values of everything built after it. Stamping rewrites
// every generated value (keyword and user GMM parameters, duration scores, checkpoint bytes,
// update counters) from a hash of its owner: the keyword's spell and the state's position in
// it, the filler of a keyword, a pair's user GMM or impostor GMM (keyword and user names), a
// keyword's UBM. A model built without some keyword, user or pair then holds byte for byte the
// same values for every remaining item, which makes it the reference for an edit that removes
// that item.
//
//   kvtest::ModelBuilder full;  ...  kvtest::ModelBuilder without;  ...
//   std::vector<u8> a = kvtest::build_owner_stamped(full), b = kvtest::build_owner_stamped(without);
#pragma once

#include <vector>

#include "support/model_builder.h"

namespace kvtest {

// Rewrites the generated values of a flat model from its owners (see above). A physical state
// named by several items takes the first owner in model order.
void stamp_by_owner(FlatModel& flat);

std::vector<u8> build_owner_stamped(const ModelBuilder& builder);

}  // namespace kvtest
