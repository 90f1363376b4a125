/**
 * The two codes held by a pasted invitation link or typed together: the text after the last
 * "#", cut at white space, "/" and ","; null unless exactly two pieces remain.
 */
export function splitJoinInput(text: string): [string, string] | null {
  const hash = text.lastIndexOf('#');
  const tail = hash < 0 ? text : text.slice(hash + 1);
  const pieces = tail.split(/[\s/,]+/).filter((p) => p.length > 0);
  return pieces.length === 2 ? [pieces[0], pieces[1]] : null;
}

/** The argument of the join command: both codes trimmed, joined by one space. */
export function joinInput(familyCode: string, inviteCode: string): string {
  return `${familyCode.trim()} ${inviteCode.trim()}`;
}
