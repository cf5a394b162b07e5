// The command a user types to sign in to the server with the saved key.

const plain = /^[A-Za-z0-9_@%+=:,./~-]+$/;

// One shell word: unchanged when it holds only characters no shell treats
// specially, else in single quotes with each inner quote written '"'"'.
export function shellQuote(word: string): string {
  if (plain.test(word)) return word;
  return `'${word.replaceAll("'", `'"'"'`)}'`;
}

export interface SshTarget {
  keyPath: string;
  port: string;
  user: string;
  address: string;
}

// "ssh -i «path» [-p «port»] -- «user»@«address»". Every argument is quoted,
// not only the path: the user and address come from the form and must not
// be able to add words to the command, and "--" keeps the target from
// reading as an option.
export function sshCommand({ keyPath, port, user, address }: SshTarget): string {
  const words = ["ssh", "-i", shellQuote(keyPath)];
  const p = port.trim();
  if (p !== "" && p !== "22") words.push("-p", shellQuote(p));
  words.push("--", shellQuote(`${user}@${address}`));
  return words.join(" ");
}
