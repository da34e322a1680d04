// libquorvelreg.so is the store library linked whole; the version script keeps its exports to
// the registry functions.
namespace quorvel::service {}
