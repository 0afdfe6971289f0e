// Placeholder until the substitute driver lands.
int main() { return 0; }
