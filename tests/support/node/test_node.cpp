// Placeholder; replaced by the node stand-in used in end-to-end tests.
int main() { return 0; }
