// GitHub web addresses the page builds, checks and opens. The web base is a setting that
// the window shell hands the page; production is https://github.com/. Plain http is
// accepted only for a loopback host, so tests can point the page at a local stand-in.

import type { PageFailureCode } from './errorText';

export interface GitHubWeb {
  /** Scheme, host and port, e.g. "https://github.com". */
  origin: string;
  /** Host with a non-default port, e.g. "github.com" or "127.0.0.1:8123". */
  host: string;
  /** Host name alone, lower case. */
  hostname: string;
  /** "https:" or, for a loopback base only, "http:". */
  protocol: string;
  /** The base address, ending in "/", e.g. "https://github.com/". */
  base: string;
}

export const productionGitHubWebBase = 'https://github.com/';

function isLoopbackHost(hostname: string): boolean {
  return hostname === 'localhost' || hostname === '[::1]' || /^127(\.\d{1,3}){3}$/.test(hostname);
}

/** An address the shell hands the page as a setting, parsed, when it is https (or http on a
 *  loopback host) without credentials, a query, a fragment or blanks; else nothing. */
export function parseSettingAddress(address: string): URL | undefined {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return undefined;
  }
  const secure = url.protocol === 'https:';
  const loopbackPlain = url.protocol === 'http:' && isLoopbackHost(url.hostname);
  if (!secure && !loopbackPlain) return undefined;
  if (url.username || url.password || url.search || url.hash || /[?#\s]/.test(address)) return undefined;
  return url;
}

/** The GitHub web settings for a base address, or nothing when the base is not a setting
 *  address (above) or has a path. */
export function gitHubWebFromBase(base: string): GitHubWeb | undefined {
  const url = parseSettingAddress(base);
  if (!url || url.pathname !== '/') return undefined;
  return {
    origin: url.origin,
    host: url.host,
    hostname: url.hostname.toLowerCase(),
    protocol: url.protocol,
    base: `${url.origin}/`,
  };
}

/** The settings the shell handed the page, else production's. */
export function gitHubWebFromSettings(settings: unknown): GitHubWeb {
  const base =
    settings && typeof settings === 'object'
      ? (settings as { githubWebBase?: unknown }).githubWebBase
      : undefined;
  return (
    (typeof base === 'string' ? gitHubWebFromBase(base) : undefined) ??
    (gitHubWebFromBase(productionGitHubWebBase) as GitHubWeb)
  );
}

export function deviceLoginAddress(web: GitHubWeb): string {
  return `${web.base}login/device`;
}

/** The device-login page as the user would type it: host and path, no scheme. */
export function deviceLoginDisplayAddress(web: GitHubWeb): string {
  return `${web.host}/login/device`;
}

export function appInstallationAddress(web: GitHubWeb): string {
  return `${web.base}apps/kestravon-sync/installations/new`;
}

export function newRepositoryAddress(web: GitHubWeb, owner: string, name: string): string {
  const query = new URLSearchParams({ owner, name, visibility: 'private' });
  return `${web.base}new?${query.toString()}`;
}

export function repositoryWebAddress(web: GitHubWeb, fullName: string): string {
  return `${web.base}${fullName}`;
}

export function exampleRepositoryAddress(web: GitHubWeb): string {
  return repositoryWebAddress(web, 'owner/repository');
}

/** Whether an address is the device-login page: exactly the web base's origin (default
 *  port) and the path "/login/device". An address that does not parse is not. */
export function isDeviceLoginAddress(web: GitHubWeb, address: string): boolean {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return false;
  }
  return url.origin === web.origin && url.pathname === '/login/device';
}

const namePart = /^[A-Za-z0-9_.-]+$/;

export interface RepositoryReference {
  reference: string;
  webAddress: string;
}

/** An owner and a repository name separated by one "/"; throws
 *  "github_repository_reference_invalid" otherwise. */
export function parseRepositoryReference(web: GitHubWeb, text: string): RepositoryReference {
  const reference = text.trim();
  const parts = reference.split('/');
  if (parts.length !== 2 || !parts.every((part) => namePart.test(part))) {
    throw new Error('github_repository_reference_invalid' satisfies PageFailureCode);
  }
  return { reference, webAddress: repositoryWebAddress(web, reference) };
}

/** What a user pastes, as "owner/repository", or nothing. */
export function normalizeRepositoryInput(web: GitHubWeb, text: string): string | undefined {
  let rest = text.trim();
  if (rest === '') return undefined;
  if (/^https?:\/\//i.test(rest)) {
    let url: URL;
    try {
      url = new URL(rest);
    } catch {
      return undefined;
    }
    if (url.protocol !== web.protocol || url.hostname.toLowerCase() !== web.hostname) {
      return undefined;
    }
    if (url.search !== '' || url.hash !== '' || rest.includes('?') || rest.includes('#')) {
      return undefined;
    }
    rest = url.pathname;
  } else if (rest.toLowerCase().startsWith(`${web.host.toLowerCase()}/`)) {
    rest = rest.slice(web.host.length + 1);
  }
  rest = rest.replace(/^\/+/, '').replace(/\/+$/, '');
  const parts = rest.split('/');
  if (parts.length !== 2) return undefined;
  const [owner, repository] = [parts[0], parts[1].replace(/\.git$/i, '')];
  if (!namePart.test(owner) || !namePart.test(repository)) return undefined;
  return `${owner}/${repository}`;
}

/** A new repository's owner: a letter or digit and at most 38 letters, digits or "-". */
export function isValidNewRepositoryOwner(owner: string): boolean {
  return /^[A-Za-z0-9][A-Za-z0-9-]{0,38}$/.test(owner.trim());
}

/** The most characters GitHub allows in a repository's name. */
export const repositoryNameLimit = 100;

/** Whether "owner/repository" names a repository longer than GitHub allows: no such repository
 *  can exist. */
export function isRepositoryNameTooLong(reference: string): boolean {
  const name = reference.split('/')[1] ?? '';
  return name.length > repositoryNameLimit;
}

/** A new repository's name: 1 to 100 characters from A-Z, a-z, 0-9, "_", "." and "-". */
export function isValidNewRepositoryName(name: string): boolean {
  const trimmed = name.trim();
  return /^[A-Za-z0-9_.-]+$/.test(trimmed) && trimmed.length <= repositoryNameLimit;
}
