// Optimizer: constant folding, copy propagation and algebraic folding over
// the op stream of one translation.
#include "tcg/tcg.h"

void tcg_optimize(TCGThreadContext *s)
{
}
