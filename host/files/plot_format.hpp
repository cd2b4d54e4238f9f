// The formats a plot or a chart is drawn in.
#pragma once

namespace simhost {

enum class plot_format { svg, png, pdf };

}  // namespace simhost
