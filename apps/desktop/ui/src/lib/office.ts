// An Office preview as the page draws it: the backend's JSON cut to fixed bounds, whatever
// the backend's own limits were.

export type OfficeFormat = 'word' | 'excel' | 'powerpoint';

export interface OfficeSectionPreview {
  title: string;
  rows: string[][];
}

export interface OfficePreviewView {
  format: OfficeFormat;
  sections: OfficeSectionPreview[];
  truncated: boolean;
}

export const officeBounds = {
  sections: 100,
  rows: 500,
  cells: 60,
  cellLength: 20_000,
  titleLength: 200,
} as const;

const formats: readonly string[] = ['word', 'excel', 'powerpoint'];

function asText(value: unknown): string {
  if (value === undefined || value === null) return '';
  return typeof value === 'string' ? value : String(value);
}

function section(value: unknown): OfficeSectionPreview {
  const record = value !== null && typeof value === 'object' ? (value as Record<string, unknown>) : {};
  const title =
    record.title === undefined || record.title === null ? '内容' : asText(record.title);
  const rows = Array.isArray(record.rows)
    ? record.rows
        .slice(0, officeBounds.rows)
        .map((row: unknown) =>
          Array.isArray(row)
            ? row.slice(0, officeBounds.cells).map((cell) => asText(cell).slice(0, officeBounds.cellLength))
            : [],
        )
    : [];
  return { title: title.slice(0, officeBounds.titleLength), rows };
}

/** The preview of an Office file's content, or nothing when it is not one. */
export function normalizeOfficePreview(content: string | null | undefined): OfficePreviewView | undefined {
  if (!content) return undefined;
  let parsed: unknown;
  try {
    parsed = JSON.parse(content);
  } catch {
    return undefined;
  }
  if (parsed === null || typeof parsed !== 'object') return undefined;
  const record = parsed as Record<string, unknown>;
  if (typeof record.format !== 'string' || !formats.includes(record.format)) return undefined;
  if (!Array.isArray(record.sections)) return undefined;
  return {
    format: record.format as OfficeFormat,
    sections: record.sections.slice(0, officeBounds.sections).map(section),
    truncated: record.truncated === true,
  };
}
