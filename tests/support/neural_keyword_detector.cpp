/*
 * Builds two networks, the detector from the keyword recipe and a bounder of a single dense layer,
 * and hands their image bytes with their port formats to a generation 6 sectioned model
 * description.
 */
#include "support/neural_keyword_detector.h"

#include "nn/layers/inner_product.h"
#include "support/nn_network_builders.h"
#include "support/nri_image_writer.h"

namespace kvtest {

NeuralModelDesc keyword_detector_model(i64* weights) {
  constexpr u32 kKeywords = kKeywordDetectorKeywords, kBounderDim = kKeywordDetectorBounderDim;
  NnKeywordRecipe recipe;
  recipe.features_in = true;
  // The recipe takes the bounder's input width, because the detector's second output is what the
  // bounder reads.
  recipe.D = kBounderDim;
  LayerNet det;
  const NnKeywordNet k = nn_add_keyword_network(det, recipe);
  det.set_ports({k.features}, {k.smoothed, k.hidden});
  det.build();
  *weights = k.weight_count();
  LayerNet bnd;
  const i32 x = bnd.floats({1, static_cast<i32>(kBounderDim)}, std::vector<float>(kBounderDim, 0.0f));
  const i32 y = bnd.scratch({1, static_cast<i32>(kKeywords)});
  bnd.layer(LayerNet::record(ip_new_v2p1, 0u),
            {x, bnd.floats({kKeywords, kBounderDim}, nn_random_floats(kKeywords * kBounderDim, 9, 0.1f)),
             bnd.floats({kKeywords}, std::vector<float>(kKeywords, 0.0f))},
            {y});
  bnd.set_ports({x}, {y});
  bnd.build(4096);

  NeuralModelDesc d;
  d.form = ZAD_FORM_ZAD6_PMODEL;
  d.n = kKeywords;
  d.D = kBounderDim;
  d.Lb = 40;
  const NriPort q16{NRI_PORT_I32, 16};
  // The ports follow the order given to set_ports: features in, then smoothed and hidden values
  // out.
  d.detector_network = NeuralNetwork{det.image_bytes(), {q16}, {q16, q16}};
  d.bounder_network = NeuralNetwork{bnd.image_bytes(), {q16}, {NriPort{NRI_PORT_I32, 0}}};
  return d;
}

}  // namespace kvtest
