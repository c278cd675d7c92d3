import { createContext, useContext } from 'react';

export interface FrameState {
  sidebarOpen: boolean;
}

export const FrameContext = createContext<FrameState>({ sidebarOpen: true });

export const useFrame = () => useContext(FrameContext);
