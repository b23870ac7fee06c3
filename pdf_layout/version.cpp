// Placeholder so the target exists before the layout layer lands.
namespace pdf_layout {
int layer_version() { return 1; }
}  // namespace pdf_layout
