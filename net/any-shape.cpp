// The passes over the record's own counts. The only unit that instantiates
// them: XOR_ANY_SHAPE_UNIT leaves their loops to the compiler (numeric/simd/unroll.h).
#define XOR_ANY_SHAPE_UNIT
#include "net/any-shape.h"

#include "net/extended/pass.h"

namespace xt {

void PropagateAnyShape(Net& net) { PropagateAs(net, RecordShape(net)); }

void TrainAnyShape(Net& net, std::uint16_t index, Real48 target, Real48 rate, Real48 momentum) {
  TrainAs(net, RecordShape(net), index, target, rate, momentum);
}

}  // namespace xt
