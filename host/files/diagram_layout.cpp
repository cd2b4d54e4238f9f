// The stock-and-flow diagram laid out and drawn by Graphviz, in the drawing
// module.
#include <graphviz/cgraph.h>
#include <graphviz/gvc.h>

#include "files/draw_parts.hpp"
#include "system/errors.hpp"

namespace simhost {

// Returns normally only when both Graphviz steps gave status 0 and the rendered length is not 0;
// each other outcome ends in host_error. The text passes as a C string, so reading stops at the
// first NUL in `dot`.
void graphviz_diagram(std::ostream &out, const std::string &dot, diagram_format format) {
    GVC_t *gvc = gvContext();
    if (gvc == nullptr) throw host_error("cannot start Graphviz");
    Agraph_t *graph = agmemread(dot.c_str());
    if (graph == nullptr) {
        gvFreeContext(gvc);
        throw host_error("Graphviz could not read the diagram");
    }
    // Null and 0 until rendering fills them, so a failed layout skips the write and the release
    // below.
    char *data = nullptr;
    unsigned int length = 0;
    int status = gvLayout(gvc, graph, "dot");
    if (status == 0) status = gvRenderData(gvc, graph, format == diagram_format::svg ? "svg" : "png", &data, &length);
    if (status == 0 && data != nullptr) out.write(data, static_cast<std::streamsize>(length));
    if (data != nullptr) gvFreeRenderData(data);
    // The layout goes before its graph, and the graph before the context it was laid out with.
    gvFreeLayout(gvc, graph);
    agclose(graph);
    gvFreeContext(gvc);
    // Thrown only after the releases above, so a failed drawing leaks nothing; a length of 0
    // counts as failure even with status 0.
    if (status != 0 || length == 0)
        throw host_error(std::string("Graphviz could not draw the diagram as ") +
                         (format == diagram_format::svg ? "SVG" : "PNG"));
}

}  // namespace simhost
