/** "业务", "工程" and "风险" of a review, each only when present; nothing when none is. */
export function ImpactList({
  className,
  business,
  engineering,
  risk,
}: {
  className: string;
  business?: string | null;
  engineering?: string | null;
  risk?: string | null;
}) {
  if (!business && !engineering && !risk) return null;
  return (
    <dl class={className}>
      {business && (
        <div>
          <dt>业务</dt>
          <dd>{business}</dd>
        </div>
      )}
      {engineering && (
        <div>
          <dt>工程</dt>
          <dd>{engineering}</dd>
        </div>
      )}
      {risk && (
        <div class="risk">
          <dt>风险</dt>
          <dd>{risk}</dd>
        </div>
      )}
    </dl>
  );
}
