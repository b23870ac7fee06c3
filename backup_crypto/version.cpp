// Placeholder so the target exists before the decryption component lands.
namespace backup_crypto {
int component_version() { return 1; }
}  // namespace backup_crypto
