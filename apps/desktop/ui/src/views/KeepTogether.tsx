/** A sentence whose last `keep` characters stay on one line, so that it never ends in a line
 *  of one character and a full stop, whatever the width. */
export function EndKeptTogether({ text, keep = 5 }: { text: string; keep?: number }) {
  const characters = Array.from(text);
  const cut = Math.max(0, characters.length - keep);
  return (
    <>
      {characters.slice(0, cut).join('')}
      <span class="keep-together">{characters.slice(cut).join('')}</span>
    </>
  );
}
