// Placeholder front end; the real dispatcher replaces it.
int main() { return 0; }
