// Keyword state order: the test whether every state of a version-5 model comes after the states
// that lead into it, and the sort that makes it so.
//
// The states of all keywords form one array in which each keyword owns a block; a state names
// its predecessors either directly (predecessor >= 0) or through a group {count, indices} of the
// previous-state list (predecessor < 0). The detector walks states in descending index order, so
// it needs every predecessor at a lower index than its successor.
//
//   if (!is_keyword_model_states_sorted(&model->v5) && !sort_keyword_model_states(&model->v5))
//     fail();   // a cycle, a self-loop or a predecessor in another keyword's block
#pragma once

#include "kenvar/kenvar_export.h"
#include "tbx/tbx_model.h"

extern "C" {

// True when no predecessor of any state has a higher index than the state itself (a state may
// name itself). Also true when the model has no keyword or no state. False for a null view and
// for a predecessor group that reaches outside the previous-state list.
KENVAR_EXPORT bool is_keyword_model_states_sorted(const _TBX_ModelTypeV5* view);

// Reorders each keyword's block of states topologically (first-in first-out among states that
// become free, lower index first among states freed together; every block stays where it is)
// and renumbers every reference to a state: single predecessors, group entries, end states and
// the state of every checkpoint. True when done (also when the order was already right). False,
// with the model unchanged, when there is no keyword or no state, when a block has a cycle or a
// self-loop, when a state has a predecessor outside its keyword's block, when a state index
// taken from the model is out of range, or when memory runs out. Each entry of the
// previous-state list that some state's group covers is renumbered once, also when several
// states name the same group.
KENVAR_EXPORT bool sort_keyword_model_states(_TBX_ModelTypeV5* view);

}  // extern "C"
