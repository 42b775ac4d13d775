import { createContext } from 'preact';
import { useContext } from 'preact/hooks';
import type { Kestravon } from '../app/app';

export const AppContext = createContext<Kestravon | undefined>(undefined);

export function useApp(): Kestravon {
  const app = useContext(AppContext);
  if (!app) throw new Error('Kestravon view outside its root');
  return app;
}
