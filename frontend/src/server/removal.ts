// The typed confirmation of a removal: the server's address, or "remove"
// for a server without one.
export function confirmationWord(address: string): string {
  const a = address.trim();
  return a === "" ? "remove" : a;
}

export function confirmed(input: string, address: string): boolean {
  return input.trim() === confirmationWord(address);
}
